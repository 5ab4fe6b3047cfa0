// The quick "no quote" answer for media metadata archives must never hide a quote that a
// full parse finds.
#include <QtTest>

#include <plist/plist.h>

#include "common/PlistCFType.h"
#include "db/ArchiveQuoteRef.h"

namespace {

// The quote's reference as the full read takes it from the archive.
int fullParseQuoteRef(const QByteArray& blob) {
    // Reads the whole property list the way the full read does: archive() puts the metadata
    // dictionary at $objects index 1, and its quotedMessageData UID is an index into $objects
    // where 0 is the "$null" entry, so the tests count only a result above 0 as a quote.
    const PlistCFType archive = PlistCFType::createCFPropertyList(blob);
    const PlistCFType metadata = archive.get(QStringLiteral("$objects")).at(1);
    return metadata.get(QStringLiteral("quotedMessageData")).CFKeyedArchiverUIDGetValue();
}

// Each form is one shape of archive(): a quote UID of 0 or 3, the key left out, $objects renamed,
// the root dictionary wrapped in an array, 400 extra objects, or XML instead of binary.
enum class Form { NullQuote, Quote, NoQuoteKey, NoObjects, TopArray, ManyObjects, Xml };

// A metadata archive as the store keeps it: $objects = [$null, metadata, class, ...].
QByteArray archive(Form form) {
    // Nine keys point at $null with UID 0 and $class points at index 2, where the class dictionary
    // is appended, giving the layout [$null, metadata, class, data, ...].
    plist_t metadata = plist_new_dict();
    const char* const nullKeys[] = {"backgroundColor", "canonicalURL",   "matchedText",
                                    "mentions",        "rawMessageData", "remoteJID",
                                    "senderJID",       "snippet",        "stanzaID"};
    for (const char* key : nullKeys) plist_dict_set_item(metadata, key, plist_new_uid(0));
    plist_dict_set_item(metadata, "$class", plist_new_uid(2));
    plist_dict_set_item(metadata, "textfontStyle", plist_new_uint(0));
    uint64_t quoteRef = 0;
    // 3 is the index of the data object appended below, the fourth entry of $objects.
    if (form == Form::Quote) quoteRef = 3;
    if (form != Form::NoQuoteKey) plist_dict_set_item(metadata, "quotedMessageData", plist_new_uid(quoteRef));
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string("$null"));
    plist_array_append_item(objects, metadata);
    plist_t cls = plist_new_dict();
    plist_dict_set_item(cls, "$classname", plist_new_string("WAMediaItemMetadata"));
    plist_array_append_item(objects, cls);
    plist_array_append_item(objects, plist_new_data("\x0a\x03hi!", 5));
    if (form == Form::ManyObjects) {
        // More than 255 objects: two-byte references and offsets past 255.
        for (int i = 0; i < 400; ++i)
            plist_array_append_item(objects,
                                    plist_new_string(QByteArray::number(i).prepend("v").constData()));
    }
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "$archiver", plist_new_string("NSKeyedArchiver"));
    // The NoObjects form stores the same array under another key, so a lookup of $objects finds
    // nothing.
    plist_dict_set_item(root, form == Form::NoObjects ? "$things" : "$objects", objects);
    plist_dict_set_item(root, "$version", plist_new_uint(100000));
    if (form == Form::TopArray) {
        plist_t top = plist_new_array();
        plist_array_append_item(top, root);
        root = top;
    }
    char* out = nullptr;
    uint32_t length = 0;
    if (form == Form::Xml)
        plist_to_xml(root, &out, &length);
    else
        plist_to_bin(root, &out, &length);
    // The bytes are copied out before the libplist buffer is freed with the free call that matches
    // the writer used.
    const QByteArray blob(out, int(length));
    if (form == Form::Xml)
        plist_to_xml_free(out);
    else
        plist_to_bin_free(out);
    // Freeing the root frees every item appended to it, including the wrapping array of the
    // TopArray form.
    plist_free(root);
    return blob;
}

}  // namespace

class TestArchiveQuote : public QObject {
    Q_OBJECT
private slots:
    void agreesWithFullParse_data() {
        QTest::addColumn<int>("form");
        QTest::addColumn<bool>("quick");
        QTest::addColumn<bool>("quoted");
        // quick is what quoteRefIsNull must answer and quoted whether the full parse finds a
        // quote; only the binary shapes with a null quote get the quick "no quote", every other
        // shape is left to the full parse.
        QTest::newRow("null quote") << int(Form::NullQuote) << true << false;
        QTest::newRow("many objects, null quote") << int(Form::ManyObjects) << true << false;
        QTest::newRow("quote") << int(Form::Quote) << false << true;
        QTest::newRow("no quote key") << int(Form::NoQuoteKey) << false << false;
        QTest::newRow("no $objects") << int(Form::NoObjects) << false << false;
        QTest::newRow("top object an array") << int(Form::TopArray) << false << false;
        QTest::newRow("xml") << int(Form::Xml) << false << false;
    }
    void agreesWithFullParse() {
        QFETCH(int, form);
        QFETCH(bool, quick);
        QFETCH(bool, quoted);
        const QByteArray blob = archive(Form(form));
        QCOMPARE(archivequote::quoteRefIsNull(blob), quick);
        QCOMPARE(fullParseQuoteRef(blob) > 0, quoted);
    }

    // Every change of one byte, and every cut, of archives with and without a quote: where
    // the quick answer says "no quote", the full parse finds none either.
    void damagedArchivesNeverHideAQuote() {
        // Counts the changed archives the quick check still calls quote-free; the check at the end
        // needs at least one, so the test cannot pass by the quick check refusing every damaged
        // input.
        int quick = 0;
        for (const Form form : {Form::NullQuote, Form::Quote, Form::ManyObjects}) {
            const QByteArray blob = archive(form);
            for (int at = 0; at < blob.size(); ++at) {
                for (const char value : {'\x00', '\x01', '\x03', '\x0f', '\x80', '\xff'}) {
                    QByteArray changed = blob;
                    changed[at] = value;
                    if (!archivequote::quoteRefIsNull(changed)) continue;
                    ++quick;
                    QVERIFY2(fullParseQuoteRef(changed) <= 0,
                             qPrintable(QStringLiteral("byte %1 set to %2").arg(at).arg(int(uchar(value)))));
                }
                // Every prefix of the archive, from empty to one byte short, must likewise never
                // get a quick "no quote" while the full parse finds a quote.
                QVERIFY(!archivequote::quoteRefIsNull(blob.left(at)) ||
                        fullParseQuoteRef(blob.left(at)) <= 0);
            }
        }
        QVERIFY(quick > 0);
    }
};

QTEST_MAIN(TestArchiveQuote)
#include "tst_archivequote.moc"
