<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>BackupMessagesThread</name>
    <message>
        <source>IDS_BACKING_UP_MESSAGES</source>
        <translation>Backing up Messages...</translation>
    </message>
    <message>
        <source>IDS_SUC_BACKUP_%1_MESSAGES</source>
        <translation>Successfully backup %1 Messages.</translation>
    </message>
</context>
<context>
    <name>DeleteLocalDbMessagesThread</name>
    <message>
        <source>IDS_DELETING_LOCAL_DB_MESSAGES</source>
        <translation>Deleting Messages...</translation>
    </message>
    <message>
        <source>IDS_SUC_DELETE_%1_MESSAGES</source>
        <translation>Successfully deleted %1 Messages.</translation>
    </message>
</context>
<context>
    <name>ItemModelMain</name>
    <message>
        <source>IDS_ROOT_DEVICE</source>
        <translation>Devices</translation>
    </message>
    <message>
        <source>IDS_ROOT_LOCALDB</source>
        <translation>Local Databases</translation>
    </message>
</context>
<context>
    <name>ExportMessagesPdf</name>
    <message>
        <source>IDS_EXPORTING_MESSAGES_TO_FILE</source>
        <translation>Exporting Messages...</translation>
    </message>
    <message>
        <source>IDS_SUC_EXPORT_%1_MMS</source>
        <translation>Successfully exported %1 Messages.</translation>
    </message>
    <message>
        <source>IDS_PDF_FILE_CREATE_FAILED_%1</source>
        <translation>The PDF file "%1" could not be written.</translation>
    </message>
</context>
<context>
    <name>PrintWAMsgsExec</name>
    <message>
        <source>IDS_PRINT_PAINTER_FAILED</source>
        <translation>The printer could not be painted on.</translation>
    </message>
</context>
<context>
    <name>PrintWAMsgsPreview</name>
    <message>
        <source>IDS_PRINT_MESSAGES</source>
        <translation>Print Messages</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>MainWindow</source>
        <translation>MainWindow</translation>
    </message>
    <message>
        <source>...</source>
        <translation>...</translation>
    </message>
    <message>
        <source>Total: 0</source>
        <translation>Total: 0</translation>
    </message>
    <message>
        <source>File</source>
        <translation>File</translation>
    </message>
    <message>
        <source>Tools</source>
        <translation>Tools</translation>
    </message>
    <message>
        <source>Help</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>IDS_MI_BACKUP_TOOLBAR</source>
        <translation>Backup Messages</translation>
    </message>
    <message>
        <source>IDS_MI_I2I_TOOLBAR</source>
        <translation>Transfer Messages from iPhone to iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_DB2I_TOOLBAR</source>
        <translation>Transfer Messages from Database to iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_EXTRACT_MEDIA_TOOLBAR</source>
        <translation>Extract Attachments</translation>
    </message>
    <message>
        <source>IDS_MI_EXPORT_TOOLBAR</source>
        <translation>Export Messages to File</translation>
    </message>
    <message>
        <source>IDS_MI_PRINT_TOOLBAR</source>
        <translation>Print Messages</translation>
    </message>
    <message>
        <source>IDS_MI_DELETE_TOOLBAR</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>IDS_MI_IMPORT_FROM_ITUNES</source>
        <translation>Import from iTunes Backup</translation>
    </message>
    <message>
        <source>IDS_MI_OPEN_DB_FOLDER</source>
        <translation>Open Database Folder</translation>
    </message>
    <message>
        <source>IDS_MI_EXIT</source>
        <translation>Exit</translation>
    </message>
    <message>
        <source>IDS_MI_CHECK_UPDATE</source>
        <translation>Check for Update</translation>
    </message>
    <message>
        <source>IDS_CLEAR_CACHE</source>
        <translation>Clear Cache files</translation>
    </message>
    <message>
        <source>IDS_MI_HELP</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>IDS_MI_FEEDBACK</source>
        <translation>Feedback and Support</translation>
    </message>
    <message>
        <source>IDS_MI_ABOUT</source>
        <translation>About</translation>
    </message>
    <message>
        <source>IDS_MI_HOME</source>
        <translation>Home</translation>
    </message>
    <message>
        <source>IDS_MI_BACKUP_ALL</source>
        <translation>Backup Messages</translation>
    </message>
    <message>
        <source>IDS_MI_I2I_ALL</source>
        <translation>Transfer Messages from iPhone to iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_EXTRACT_MEDIA_All</source>
        <translation>Extract Messages Attachments</translation>
    </message>
    <message>
        <source>IDS_MI_EXPORT_ALL</source>
        <translation>Export Messages to File</translation>
    </message>
    <message>
        <source>IDS_MI_PRINT_ALL</source>
        <translation>Print Messages</translation>
    </message>
    <message>
        <source>IDS_MI_UNMOUNT_DEVICE</source>
        <translation>Disconnect Device</translation>
    </message>
    <message>
        <source>View Cache Files</source>
        <translation>View Cache Files</translation>
    </message>
    <message>
        <source>Save Messages Cache</source>
        <translation>Save Messages Cache</translation>
    </message>
    <message>
        <source>Restore Messages from Cache</source>
        <translation>Restore Messages from Cache</translation>
    </message>
    <message>
        <source>IDS_MI_DB2I_ALL</source>
        <translation>Transfer Messages from Database to iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_DELETE_ALL</source>
        <translation>Delete Messages</translation>
    </message>
    <message>
        <source>IDS_MI_DB2I_CHAT</source>
        <translation>Transfer Messages with this Contact to iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_EXTRACT_MEDIA_CHAT</source>
        <translation>Extract Attachments from Messages with this Contact</translation>
    </message>
    <message>
        <source>IDS_MI_EXPORT_CHAT</source>
        <translation>Export Messages with this Contact to File</translation>
    </message>
    <message>
        <source>IDS_MI_PRINT_CHAT</source>
        <translation>Print Messages with this Contact</translation>
    </message>
    <message>
        <source>IDS_MI_DELETE_CHAT</source>
        <translation>Delete Messages with this Contact</translation>
    </message>
    <message>
        <source>IDS_MI_BACKUP_CHAT</source>
        <translation>Backup Messages with this Contact</translation>
    </message>
    <message>
        <source>IDS_MI_I2I_CHAT</source>
        <translation>Transfer Messages with this Contact to other iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_DB2I_SEL</source>
        <translation>Transfer selected Messages to iPhone</translation>
    </message>
    <message>
        <source>IDS_MI_EXTRACT_MEDIA_SEL</source>
        <translation>Export Attachments from selected Messages</translation>
    </message>
    <message>
        <source>IDS_MI_EXPORT_SEL</source>
        <translation>Export selected Messages to File</translation>
    </message>
    <message>
        <source>IDS_MI_PRINT_SEL</source>
        <translation>Print selected Messages</translation>
    </message>
    <message>
        <source>IDS_MI_DELETE_SEL</source>
        <translation>Delete selected Messages</translation>
    </message>
    <message>
        <source>IDS_MI_BACKUP_SEL</source>
        <translation>Backup selected Messages</translation>
    </message>
    <message>
        <source>IDS_MI_I2I_SEL</source>
        <translation>Transfer selected Messages to other iPhone</translation>
    </message>
    <message>
        <source>Messages: 0</source>
        <translation>Messages: 0</translation>
    </message>
    <message>
        <source>Messages: %1</source>
        <translation>Messages: %1</translation>
    </message>
    <message>
        <source>Searching...</source>
        <translation>Searching...</translation>
    </message>
    <message>
        <source>IDS_CAN_NOT_FOUND_AND_MESSAGES</source>
        <translation>Can't find any Message.</translation>
    </message>
    <message>
        <source>IDS_CAN_NOT_FOUNDSMS_KEYWORD_%0</source>
        <translation>Find no Message with keyword %1.</translation>
    </message>
    <message>
        <source>IDS_CAN_NOT_FOUNDCONTACT_KEYWORD_%0</source>
        <translation>Find no contact with keyword %1.</translation>
    </message>
    <message>
        <source>&lt;b&gt;Failed to Detect Your Phone.&lt;/b&gt;</source>
        <translation>&lt;b&gt;Failed to Detect Your Phone.&lt;/b&gt;</translation>
    </message>
    <message>
        <source>For iPhone, please follow these steps:&lt;br/&gt;1. Use your passcode to unlock iPhone.&lt;br/&gt;2. Connect your iPhone with another USB port.&lt;br/&gt;3. Exit Tamberlinox and then launch iTunes (Finder  if MacOS 10.15 or above) to install USB driver.</source>
        <translation>For iPhone, please follow these steps:&lt;br/&gt;1. Use your passcode to unlock iPhone.&lt;br/&gt;2. Connect your iPhone with another USB port.&lt;br/&gt;3. Exit Tamberlinox and then launch iTunes (Finder  if MacOS 10.15 or above) to install USB driver.</translation>
    </message>
    <message>
        <source>Failed to detect iPhone. Please launch iTunes (Finder if MacOS 10.15 or above) first and then re-connect your iPhone. Once your iPhone is visible in iTunes (Finder if MacOS 10.15 or above), please restart Tamberlinox software.</source>
        <translation>Failed to detect iPhone. Please launch iTunes (Finder if MacOS 10.15 or above) first and then re-connect your iPhone. Once your iPhone is visible in iTunes (Finder if MacOS 10.15 or above), please restart Tamberlinox software.</translation>
    </message>
    <message>
        <source>IDS_CONFIRM_DEL_SEL_MESSAGES</source>
        <translation>Confirm to delete selected Messages?</translation>
    </message>
    <message>
        <source>IDS_CONFIRM_DEL_THIS_CHAT</source>
        <translation>Confirm to delete Messages with this contact?</translation>
    </message>
    <message>
        <source>IDS_SUC_DEL_CHAT_MESSAGES</source>
        <translation>Successfully deleted Messages with this contact.</translation>
    </message>
    <message>
        <source>IDS_CONFIRM_DEL_THIS_LOCALDB</source>
        <translation>Confirm to delete this database?</translation>
    </message>
    <message>
        <source>IDS_DEL_LOCALDB_SUC</source>
        <translation>Successfully deleted database.</translation>
    </message>
    <message>
        <source>IDS_DEL_LOCALDB_FAILED_%1</source>
        <translation>The database could not be deleted completely. These remain in %1:</translation>
    </message>
    <message>
        <source>This version of Tamberlinox software has become obsolete. Please download the latest version to install on your computer.</source>
        <translation>This version of Tamberlinox software has become obsolete. Please download the latest version to install on your computer.</translation>
    </message>
    <message>
        <source>IDS_SEL_EXPORT_MESSAGES_PATH</source>
        <translation>Please select Save Path for messages.</translation>
    </message>
    <message>
        <source>IDS_TITLE_SEL_OUTPUT_FOLDER_EXTRACT_MEDIA_FILES</source>
        <translation>Please select Save Path for media files.</translation>
    </message>
    <message>
        <source>IDS_SUC_CLEAR_CACHE</source>
        <translation>Successfully cleared cache files.</translation>
    </message>
    <message>
        <source>You need to allow this computer to access data on your iPhone. Please choose &lt;b&gt;&quot;Trust&quot;&lt;/b&gt; option on your iPhone screen and then click the &quot;Retry&quot; button below. &lt;br/&gt;&lt;br/&gt;&lt;img src=&quot;:res/trust_iphone.png&quot;/&gt;</source>
        <translation>You need to allow this computer to access data on your iPhone. Please choose &lt;b&gt;&quot;Trust&quot;&lt;/b&gt; option on your iPhone screen and then click the &quot;Retry&quot; button below. &lt;br/&gt;&lt;br/&gt;&lt;img src=&quot;:res/trust_iphone.png&quot;/&gt;</translation>
    </message>
    <message>
        <source>&lt;p&gt;&lt;nobr&gt;&lt;b&gt;%1 detected.&lt;/b&gt;&lt;/nobr&gt;&lt;/p&gt;</source>
        <translation>&lt;p&gt;&lt;nobr&gt;&lt;b&gt;%1 detected.&lt;/b&gt;&lt;/nobr&gt;&lt;/p&gt;</translation>
    </message>
    <message>
        <source>&lt;p&gt;Notes:&lt;/p&gt;&lt;p&gt;&lt;nobr&gt;&lt;b&gt;1.&lt;/b&gt;  If your iPhone is protected with a passcode, please enter your passcode on iPhone first.&lt;/nobr&gt;&lt;/p&gt;&lt;p&gt;&lt;nobr&gt;&lt;b&gt;2.&lt;/b&gt;  To transfer messages to your iPhone, please make sure you have installed and logined WhatsApp on your iPhone.&lt;/nobr&gt;&lt;/p&gt;</source>
        <translation>&lt;p&gt;Notes:&lt;/p&gt;&lt;p&gt;&lt;nobr&gt;&lt;b&gt;1.&lt;/b&gt;  If your iPhone is protected with a passcode, please enter your passcode on iPhone first.&lt;/nobr&gt;&lt;/p&gt;&lt;p&gt;&lt;nobr&gt;&lt;b&gt;2.&lt;/b&gt;  To transfer messages to your iPhone, please make sure you have installed and logined WhatsApp on your iPhone.&lt;/nobr&gt;&lt;/p&gt;</translation>
    </message>
    <message>
        <source>Can&apos;t access WhatsApp data on your iPhone. Please make sure you have verified WhatsApp Messenger with your phone number on your iPhone (You need to click &apos;Skip&apos; button on iPhone to skip restoring from iCloud after verified).</source>
        <translation>Can&apos;t access WhatsApp data on your iPhone. Please make sure you have verified WhatsApp Messenger with your phone number on your iPhone (You need to click &apos;Skip&apos; button on iPhone to skip restoring from iCloud after verified).</translation>
    </message>
    <message>
        <source>Cannot find &quot;Manifest.db&quot; in the backup of your iPhone taken when it was connected (%1). Please disconnect your iPhone and connect it again, then try again.</source>
        <translation>Cannot find &quot;Manifest.db&quot; in the backup of your iPhone taken when it was connected (%1). Please disconnect your iPhone and connect it again, then try again.</translation>
    </message>
</context>
<context>
    <name>QMainWindow</name>
    <message>
        <source>Notes:&lt;br/&gt;&lt;br/&gt;1) &quot;Find My iPhone&quot; must be disabled on iPhone. Check &lt;a href=&quot;%1&quot;&gt;detail&lt;/a&gt;.&lt;br/&gt;&lt;br/&gt;2) To transfer WhatsApp Messages to iPhone successfully, &lt;br/&gt;please close WhatsApp on your iPhone first.&lt;br/&gt;&lt;br/&gt;&lt;img src=&quot;:res/kill_wa.png&quot;&gt;</source>
        <translation>Notes:&lt;br/&gt;&lt;br/&gt;1) &quot;Find My iPhone&quot; must be disabled on iPhone. Check &lt;a href=&quot;%1&quot;&gt;detail&lt;/a&gt;.&lt;br/&gt;&lt;br/&gt;2) To transfer WhatsApp Messages to iPhone successfully, &lt;br/&gt;please close WhatsApp on your iPhone first.&lt;br/&gt;&lt;br/&gt;&lt;img src=&quot;:res/kill_wa.png&quot;&gt;</translation>
    </message>
    <message>
        <source>Successfully transferred %1 messages to iPhone. Now please disconnect your iPhone from computer.</source>
        <translation>Successfully transferred %1 messages to iPhone. Now please disconnect your iPhone from computer.</translation>
    </message>
    <message>
        <source>&lt;br&gt;&lt;br/&gt;Note:  If you get the following prompts on iPhone when iPhone rebooted, please choose &quot;Don&apos;t Transfer App &amp; Data&quot; option.&lt;br/&gt;&lt;br/&gt;&lt;img src=&quot;:res/skip-transfer-app-data.jpg&quot;/&gt;</source>
        <translation>&lt;br&gt;&lt;br/&gt;Note:  If you get the following prompts on iPhone when iPhone rebooted, please choose &quot;Don&apos;t Transfer App &amp; Data&quot; option.&lt;br/&gt;&lt;br/&gt;&lt;img src=&quot;:res/skip-transfer-app-data.jpg&quot;/&gt;</translation>
    </message>
</context>
<context>
    <name>DataSourceSelForm</name>
    <message>
        <source>Dialog</source>
        <translation>Dialog</translation>
    </message>
    <message>
        <source>IDS_TITLE_SELECT_ONE_DEVICE_TO_TRANSFER</source>
        <translation>Please select a Device.</translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation>Confirm</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>IDS_PLEASE_SELECT_ONE_DATASOURCE</source>
        <translation>Need to select a Device to continue.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Please allow Tamberlinox to access storage on Mac. </source>
        <translation>Please allow Tamberlinox to access storage on Mac. </translation>
    </message>
    <message>
        <source>How to?</source>
        <translation>How to?</translation>
    </message>
    <message>
        <source>Export Messages to iTunes Backup</source>
        <translation>Export Messages to iTunes Backup</translation>
    </message>
    <message>
        <source>Export Messages with this contact to iTunes Backup</source>
        <translation>Export Messages with this contact to iTunes Backup</translation>
    </message>
    <message>
        <source>Export selected Messages to iTunes Backup</source>
        <translation>Export selected Messages to iTunes Backup</translation>
    </message>
    <message>
        <source>IDS_SEL_ONE_IOS_DEVICE</source>
        <translation>Please select an iPhone:</translation>
    </message>
</context>
<context>
    <name>IOSLoadWAFromiTunesThread</name>
    <message>
        <source>IDS_LOADING_ITUNES_BACKUP</source>
        <translation>Loading data from iTunes Backup...</translation>
    </message>
    <message>
        <source>IDS_CACHING_BACKUP_FILE_%1</source>
        <translation>Loading %1...</translation>
    </message>
</context>
<context>
    <name>IOSRestoreWAMessagesThread</name>
    <message>
        <source>IDS_RESTORING_MESSAGES_TO_IOS</source>
        <translation>Transferring WhatsApp messages to iPhone...</translation>
    </message>
</context>
<context>
    <name>LoadItunesBackupDlg</name>
    <message>
        <source>IDS_SELECT_AN_ITUNES_BACKUP_TO_LOAD</source>
        <translation>Please select an iTunes Backup to load.</translation>
    </message>
    <message>
        <source>IDS_NO_BACKUP_LISTED_THERE_CLICK_&lt;a href="#"&gt;Here&lt;/a&gt;_ADD</source>
        <translation>Can't find your iTunes Backup on the list? Please manually import it by clicking &lt;a href="#"&gt;HERE&lt;/a&gt;.</translation>
    </message>
    <message>
        <source>IDS_LOAD_BK_EXISTS</source>
        <translation>This iTunes Backup has been listed on the left.</translation>
    </message>
    <message>
        <source>IDS_PLEASE_SELECT_ONE_ITUNES_BACKUP</source>
        <translation>Need to select an iTunes Backup to continue.</translation>
    </message>
</context>
<context>
    <name>PasscodeDlg</name>
    <message>
        <source>IDS_PLEASE_ENTER_PASSWORD_TO_LOAD_BACKUP</source>
        <translation>This iTunes Backup is encrypted. Please enter password:</translation>
    </message>
    <message>
        <source>IDS_ENTER_PASSWORD</source>
        <translation>Enter password</translation>
    </message>
    <message>
        <source>IDS_PWD_IS_NULL</source>
        <translation>Password is required.</translation>
    </message>
    <message>
        <source>IDS_INVALID_PASSWORD</source>
        <translation>Invalid password.</translation>
    </message>
</context>
<context>
    <name>LocalDbSelForm</name>
    <message>
        <source>Select one Database for backup</source>
        <translation>Select one Database for backup</translation>
    </message>
    <message>
        <source>Select current database to merge or enter a new database name:</source>
        <translation>Select current database to merge or enter a new database name:</translation>
    </message>
    <message>
        <source>Selecting current Database will merge data;entering new DB name will create a new Database.</source>
        <translation>Selecting current Database will merge data;entering new DB name will create a new Database.</translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation>Confirm</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>IDS_PLEASE_SELECT_DATABASE_OR_INPUT_NEW_NAME</source>
        <translation>Select one Database or enter a new Database name</translation>
    </message>
    <message>
        <source>IDS_INVALID_LOCALDB_NAME</source>
        <translation>Invalid Local Database name(can't contain \ / : * ? " &lt; &gt; |).</translation>
    </message>
</context>
<context>
    <name>AboutUsForm</name>
    <message>
        <source>Dialog</source>
        <translation>Dialog</translation>
    </message>
    <message>
        <source>About</source>
        <translation>About</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Product</source>
        <translation>Product</translation>
    </message>
    <message>
        <source>Copyright</source>
        <translation>Copyright</translation>
    </message>
    <message>
        <source>Home page</source>
        <translation>Home page</translation>
    </message>
    <message>
        <source>IDS_ABOUT_COPYRIGHT_%1</source>
        <translation>Copyright © %1 Tamberlinox</translation>
    </message>
</context>
<context>
    <name>ExportMessagesThread</name>
    <message>
        <source>IDS_EXPORTING_MESSAGES_TO_FILE</source>
        <translation>Exporting Messages...</translation>
    </message>
    <message>
        <source>IDS_SUC_EXPORT_%1_MMS</source>
        <translation>Successfully exported %1 Messages.</translation>
    </message>
</context>
<context>
    <name>ExtractMediaFilesThread</name>
    <message>
        <source>IDS_EXTRACTING_MEDIA_FILES</source>
        <translation>Extracting attachments...</translation>
    </message>
    <message>
        <source>IDS_SUC_EXTRACT_MEDIA_FILES_TO_%1</source>
        <translation>Successfully extracted attachments to %1.</translation>
    </message>
</context>
<context>
    <name>IOSLoadWhatsAppThread</name>
    <message>
        <source>IDS_LOADING_IOS_WHATSAPP_DATA</source>
        <translation>Loading WhatsApp Messages from iPhone...</translation>
    </message>
</context>
<context>
    <name>IOSMobileBackupThread</name>
    <message>
        <source>&lt;br/&gt;&lt;br/&gt;Note: You can follow this &lt;a href=&quot;%1&quot;&gt;&lt;b&gt;tutorial&lt;/b&gt;&lt;/a&gt; to try.</source>
        <translation>&lt;br/&gt;&lt;br/&gt;Note: You can follow this &lt;a href=&quot;%1&quot;&gt;&lt;b&gt;tutorial&lt;/b&gt;&lt;/a&gt; to try.</translation>
    </message>
    <message>
        <source>&lt;br/&gt;&lt;br/&gt;Note: You can restart your device to try again.</source>
        <translation>&lt;br/&gt;&lt;br/&gt;Note: You can restart your device to try again.</translation>
    </message>
    <message>
        <source>Connection to device lost. Please try the following solutions: &lt;br/&gt;&lt;br/&gt;</source>
        <translation>Connection to device lost. Please try the following solutions: &lt;br/&gt;&lt;br/&gt;</translation>
    </message>
    <message>
        <source>Failed to connect your iPhone. Please try the following solutions: &lt;br/&gt;&lt;br/&gt;</source>
        <translation>Failed to connect your iPhone. Please try the following solutions: &lt;br/&gt;&lt;br/&gt;</translation>
    </message>
    <message>
        <source>A:&lt;br/&gt;Step 1) Restart your iPhone.&lt;br/&gt;Step 2) Connect your iPhone to iTunes to backup your iPhone on computer. &lt;br/&gt;Step 3) Run Tamberlinox software to try again. &lt;br/&gt;&lt;br/&gt;</source>
        <translation>A:&lt;br/&gt;Step 1) Restart your iPhone.&lt;br/&gt;Step 2) Connect your iPhone to iTunes to backup your iPhone on computer. &lt;br/&gt;Step 3) Run Tamberlinox software to try again. &lt;br/&gt;&lt;br/&gt;</translation>
    </message>
    <message>
        <source>B:&lt;br/&gt;Step 1) Delete the lockdown folder from your computer.(&lt;a href=&quot;%1&quot;&gt;How to&lt;/a&gt;) &lt;br/&gt;Step 2) Connect your iPhone to iTunes to backup your iPhone on computer.&lt;br/&gt;Step 3) Run Tamberlinox software to try again. &lt;br/&gt;</source>
        <translation>B:&lt;br/&gt;Step 1) Delete the lockdown folder from your computer.(&lt;a href=&quot;%1&quot;&gt;How to&lt;/a&gt;) &lt;br/&gt;Step 2) Connect your iPhone to iTunes to backup your iPhone on computer.&lt;br/&gt;Step 3) Run Tamberlinox software to try again. &lt;br/&gt;</translation>
    </message>
</context>
<context>
    <name>IOSMobileRestoreThread</name>
    <message>
        <source>Transferring data to Device...</source>
        <translation>Transferring data to Device...</translation>
    </message>
    <message>
        <source>&lt;br/&gt;&lt;br/&gt;Tip: You can follow this &lt;a href=&quot;%1&quot;&gt;&lt;b&gt;tutorial&lt;/b&gt;&lt;/a&gt; to try.</source>
        <translation>&lt;br/&gt;&lt;br/&gt;Tip: You can follow this &lt;a href=&quot;%1&quot;&gt;&lt;b&gt;tutorial&lt;/b&gt;&lt;/a&gt; to try.</translation>
    </message>
    <message>
        <source>&lt;br/&gt;&lt;br/&gt;Note: You can restart your device to try again.</source>
        <translation>&lt;br/&gt;&lt;br/&gt;Note: You can restart your device to try again.</translation>
    </message>
</context>
</TS>
