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
</TS>
