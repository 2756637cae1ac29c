// The OpenVPN service pane: configuration modes, PEM files read safely, imports and drops, the PEM
// editor, deleting items, and the previews' drawing.
#include <gtest/gtest.h>

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtGui/QFontInfo>
#include <QtGui/QImage>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedWidget>

#include <sys/stat.h>

#include <fstream>

#include "QVAlert.hpp"
#include "app/manager/services/TWKPEMFileText.hpp"
#include "app/manager/services/TWKProxyManagerOpenVPNPEMEditorVC.hpp"
#include "app/manager/services/TWKTextFilePreviewView.hpp"
#include "app/support/TWKBeep.hpp"
#include "app/support/TWKFilePanels.hpp"
#include "core/LXSecurity.hpp"
#include "event_capture.hpp"
#include "openvpn_support.hpp"

namespace {

using namespace twk::test;
namespace fs = std::filesystem;

// Qt's URL handlers call a slot by its name through the meta-object, so this needs Q_OBJECT, a
// declared slot called open, and the moc include at the end. Each opened address is kept in order
// instead of reaching a browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

// Binary mode keeps the bytes exactly as given. The tests below compare file sizes to the byte and
// write text in several encodings, so no newline may be translated.
void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Cuts whitespace off both ends and leaves the inside alone: "  a b\n" gives "a b". The cast
// matters because std::isspace is undefined for negative char values, which bytes above 0x7F can
// be. Expected values pass through here because the service hands its PEM items back without outer
// whitespace.
std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

// The text as an import stores it.
std::string normalised(const std::string& text) { return LXSecurity::PEMFromItems(LXSecurity::extractItemsFromPEMs(text)); }

// Helpers that work the pane through its own widgets, so a test covers the path from control to
// service and back. The ASSERT macros inside the void helpers leave only the helper: the calling
// test runs on after such a failure.
class TWKProxyManagerServiceOpenVPNVCTest : public OpenVPNPaneTest {
protected:
    // Picks the entry whose data is the tag. QComboBox emits activated only for a choice by the
    // user, not for setCurrentIndex, so the signal is emitted by hand. It also fires when the
    // entry was already current, which lets a test choose the same mode twice.
    void choose(int tag) {
        auto* popup = outlet<QComboBox>("popup_configMode");
        ASSERT_NE(popup, nullptr);
        popup->setCurrentIndex(popup->findData(tag));
        emit popup->activated(popup->currentIndex());
        settle();
    }
    // Reads the popup, not the service. The two differ while the back-to-basic sheet waits for its
    // answer, and ModeTable checks both sides of that.
    int shownMode() { return outlet<QComboBox>("popup_configMode")->currentData().toInt(); }
    // The text the service generates for plan 0, used as the reference for an unedited native
    // configuration. A failure is reported with the error's description, and the empty string
    // returned then lets the test go on.
    std::string generated(const TWKProxyServiceOpenVPN& s) {
        platform::ErrorPtr error;
        std::optional<std::string> text = s.generateNativeConfStringForPlan(0, nullptr, nullptr, &error);
        EXPECT_TRUE(text.has_value()) << (error ? error->localizedDescription() : "");
        return text.value_or("");
    }
    // Presses a button of the back-to-basic sheet shown by the pane.
    void answerSheet(const char* button) {
        // The sheet must already be up, so callers check sheetShown() first. The button is found
        // by its outlet name, "cancel" or "proceed", and the click is followed by settle() so that
        // its effects can be checked at once.
        TWKBackToBasicConfirmSheetVC* sheet = pane_->backToBasicSheet();
        ASSERT_NE(sheet, nullptr);
        auto* b = ui::outlet<QPushButton>(sheet->view(), button);
        ASSERT_NE(b, nullptr);
        b->click();
        settle();
    }
    // Looks through the controllers the pane is presenting now, so it turns false again once the
    // sheet has been answered.
    bool sheetShown() const {
        for (ui::ViewController* c : pane_->presentedViewControllers()) {
            if (dynamic_cast<TWKBackToBasicConfirmSheetVC*>(c) != nullptr) return true;
        }
        return false;
    }

    // Drag enter and, when accepted, the drop of the data on the view; whether the enter was accepted.
    static bool dropOn(TWKTextFilePreviewView* view, QMimeData* data) {
        // Both events are aimed at the middle of the view. sendEvent delivers them before it
        // returns, so the caller keeps ownership of the data and may destroy it right after the
        // call.
        const QPointF at(view->width() / 2.0, view->height() / 2.0);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &enter);
        // A widget that refuses the enter gets no drop from Qt either, so the drop is not sent.
        // False therefore means that the data never reached the drop handler.
        if (!enter.isAccepted()) return false;
        QDropEvent drop(at, Qt::CopyAction, data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &drop);
        return true;
    }
};

TEST_F(TWKProxyManagerServiceOpenVPNVCTest, ModeTable) {
    auto svc = openVPNOf(custom_);
    showPane(svc);
    auto* tabView = outlet<QStackedWidget>("tabView");
    ASSERT_NE(tabView, nullptr);

    // Native: the text starts as plan 0's generated text.
    choose(1);
    // Tag 1 is the native mode and tag 0 the basic one. The tab view's index follows the same
    // numbers.
    EXPECT_EQ(svc->configurationMode(), 1);
    EXPECT_EQ(svc->nativeConfString(), generated(*svc));
    EXPECT_EQ(tabView->currentIndex(), 1);
    EXPECT_EQ(outlet<QPlainTextEdit>("nativeConfTextView")->toPlainText().toStdString(), generated(*svc));

    // Native again replaces an edited text with a fresh generated one.
    svc->setNativeConfString("client\nremote edited.example 1194\n");
    // The popup already shows native, so its index does not move. The activated signal alone has
    // to bring the fresh text.
    choose(1);
    EXPECT_EQ(svc->nativeConfString(), generated(*svc));

    // Basic with the text unchanged: at once, no sheet.
    choose(0);
    EXPECT_EQ(svc->configurationMode(), 0);
    EXPECT_FALSE(sheetShown());
    EXPECT_EQ(tabView->currentIndex(), 0);

    // Basic with an edited text asks; Cancel keeps native.
    choose(1);
    auto* text = outlet<QPlainTextEdit>("nativeConfTextView");
    // The edit goes in through the text view and not the service, so the check of
    // nativeConfString() below also shows that typing reaches the service by itself.
    text->setPlainText(QStringLiteral("client\nremote mine.example 1194\n"));
    choose(0);
    ASSERT_TRUE(sheetShown());
    // While the sheet is open the popup already shows basic (0) but the service is still native
    // (1). Cancel has to put the popup back, and the edited text must survive until there is an
    // answer.
    EXPECT_EQ(svc->configurationMode(), 1);
    EXPECT_EQ(shownMode(), 0);
    EXPECT_EQ(svc->nativeConfString(), std::optional<std::string>("client\nremote mine.example 1194\n"));
    answerSheet("cancel");
    EXPECT_FALSE(sheetShown());
    EXPECT_EQ(svc->configurationMode(), 1);
    EXPECT_EQ(shownMode(), 1);

    // A second try, answered "Switch to Basic", clears the text.
    choose(0);
    ASSERT_TRUE(sheetShown());
    answerSheet("proceed");
    EXPECT_EQ(svc->configurationMode(), 0);
    EXPECT_EQ(shownMode(), 0);
    // Native mode is set on the service directly, without the popup, because choosing it there
    // would generate a new text and hide whether the old one was cleared. The next lines read the
    // text and return to basic.
    svc->setConfigurationMode(1);
    EXPECT_EQ(svc->nativeConfString(), std::nullopt);
    svc->setConfigurationMode(0);

    // A service whose plan 0 does not generate asks even in basic mode: a relay-only plan needs an IPv4
    // address.
    auto noIP = openVPNOf(addOpenVPNServer("relay.example.com", ""));
    // Generation fails here, so there is no reference to compare with and the pane cannot take the
    // native text as unchanged. It asks even though the mode is basic already.
    noIP->setStunnelMode(2);
    showPane(noIP);
    EventCapture capture;
    choose(0);
    EXPECT_TRUE(sheetShown());
    answerSheet("cancel");
}

TEST_F(TWKProxyManagerServiceOpenVPNVCTest, BasicControlsAreBoundAndReadOnlyForOwnServers) {
    auto svc = openVPNOf(custom_);
    showPane(svc);
    TWKBeep::ScopedCounter beeps;
    auto* cipher = outlet<QLineEdit>("cipher");
    ASSERT_NE(cipher, nullptr);
    struct Row {
        const char* text;
        const char* stored;
        int beeps;
    };
    // The rows run in order on one service, and a refused value leaves the last good one in place.
    // That is why the three refused rows expect AES-256-GCM from the first row. An OpenVPN
    // configuration is read line by line, so a newline within a cipher would start another
    // directive; the colon in the last row is accepted.
    for (const Row& row : {Row{"AES-256-GCM", "AES-256-GCM", 0}, Row{"AES-128-CBC\nup /bin/sh", "AES-256-GCM", 1},
                           Row{"", "AES-256-GCM", 1}, Row{"a b", "AES-256-GCM", 1},
                           Row{"CHACHA20-POLY1305:AES-256-GCM", "CHACHA20-POLY1305:AES-256-GCM", 0}}) {
        // The counter keeps adding up over the rows, so each row compares with the count before
        // it.
        const int before = beeps.count();
        // setText does not emit editingFinished. The signal stands for the user leaving the field,
        // and this is when the value is checked and stored.
        cipher->setText(QString::fromUtf8(row.text));
        emit cipher->editingFinished();
        EXPECT_EQ(svc->cipher(), std::optional<std::string>(row.stored)) << row.text;
        EXPECT_EQ(beeps.count() - before, row.beeps) << row.text;
    }
    auto* proto = outlet<QComboBox>("popup_proto");
    // The entry whose data is an empty string stands for no fixed protocol, and the service then
    // holds nullopt rather than an empty string. Together with stunnel mode 1 this gives three
    // connection plans.
    proto->setCurrentIndex(proto->findData(QString()));
    emit proto->activated(proto->currentIndex());
    auto* stunnel = outlet<QComboBox>("popup_stunnel");
    stunnel->setCurrentIndex(stunnel->findData(1));
    emit stunnel->activated(stunnel->currentIndex());
    EXPECT_EQ(svc->proto(), std::nullopt);
    EXPECT_EQ(svc->stunnelMode(), 1u);
    EXPECT_EQ(svc->numberOfConnectionPlans(), 3u);

    // Everything is read-only on an own server; Edit stays.
    showPane(openVPNOf(ownServer("de1")));
    EXPECT_FALSE(outlet<QComboBox>("popup_configMode")->isEnabled());
    EXPECT_FALSE(outlet<QComboBox>("popup_proto")->isEnabled());
    // The text field is made read-only while the popups and the import and delete buttons are
    // disabled, so this check asks for isReadOnly() and not isEnabled().
    EXPECT_TRUE(outlet<QLineEdit>("cipher")->isReadOnly());
    EXPECT_FALSE(outlet<QPushButton>("import_pkiCACertView")->isEnabled());
    EXPECT_FALSE(outlet<QPushButton>("delete_pkiClientKeyView")->isEnabled());
    EXPECT_TRUE(outlet<QPushButton>("edit_pkiClientCertView")->isEnabled());
    EXPECT_FALSE(pane_->pkiCACertView()->enabled());
}

using TWKPEMFileTextTest = TWKProxyManagerServiceOpenVPNVCTest;

// The suite's name is an alias of the pane's fixture, so these tests are listed separately yet
// share its helpers, key material and temporary folder.
TEST_F(TWKPEMFileTextTest, ReadsRegularFilesOnlyAndAtMostOneMebibyte) {
    const fs::path folder = dir_.path() / "files";
    fs::create_directories(folder);
    const std::string block = pki_.caPem;
    // One valid block padded with '#' to the exact size. The size must not be below the block's
    // own length, since the subtraction is unsigned. The limit is 1048576 bytes: exact.pem has
    // just that many and is read, while over.pem has 1048577 and is refused.
    auto filled = [&](size_t size) {
        std::string bytes = block;
        bytes.append(size - block.size(), '#');
        return bytes;
    };
    writeBytes(folder / "exact.pem", filled(kTWKPEMFileMaxBytes));
    writeBytes(folder / "over.pem", filled(kTWKPEMFileMaxBytes + 1));
    // A FIFO without a writer blocks an ordinary open for reading. The reader has to turn it down
    // without waiting, or the test would hang here.
    ASSERT_EQ(::mkfifo((folder / "fifo.pem").c_str(), 0600), 0);
    fs::create_directories(folder / "folder.pem");
    // A link to a regular file is followed: its row below expects the target's text and the
    // target's size.
    fs::create_symlink(folder / "exact.pem", folder / "link.pem");
    // FF FE is the byte order mark of little-endian UTF-16, so the loop writes the low byte of
    // each unit first. For example, é is U+00E9 and becomes E9 00.
    std::string utf16 = "\xFF\xFE";
    const QString utf16Text = QString::fromUtf8("café\n") + QString::fromStdString(block);
    for (QChar c : utf16Text) {
        utf16.push_back(static_cast<char>(c.unicode() & 0xFF));
        utf16.push_back(static_cast<char>(c.unicode() >> 8));
    }
    writeBytes(folder / "utf16.pem", utf16);
    writeBytes(folder / "utf8.pem", "caf\xC3\xA9\n" + block);
    // E9 followed by a newline is not valid UTF-8, so the reader has to take the byte as Latin-1.
    // The text it returns is UTF-8 in either case, with é as C3 A9.
    writeBytes(folder / "latin1.pem", "caf\xE9\n" + block);

    struct Row {
        fs::path path;
        TWKPEMFileText::Why why;
        std::string startsWith;
        uint64_t size;
    };
    // The sizes are the files' bytes on disk, not the length of the decoded text. The line before
    // the block takes 6 bytes in UTF-8 (3 + 2 + 1) and 5 in Latin-1 (3 + 1 + 1). A file that is
    // too large still reports its size; /dev/zero, which never ends, is refused with size 0.
    for (const Row& row : {Row{folder / "exact.pem", TWKPEMFileText::Ok, "-----BEGIN CERTIFICATE-----", kTWKPEMFileMaxBytes},
                           Row{folder / "over.pem", TWKPEMFileText::TooLarge, "", kTWKPEMFileMaxBytes + 1},
                           Row{folder / "fifo.pem", TWKPEMFileText::Unreadable, "", 0},
                           Row{folder / "folder.pem", TWKPEMFileText::Unreadable, "", 0},
                           Row{"/dev/zero", TWKPEMFileText::Unreadable, "", 0},
                           Row{folder / "missing.pem", TWKPEMFileText::Unreadable, "", 0},
                           Row{folder / "link.pem", TWKPEMFileText::Ok, "-----BEGIN CERTIFICATE-----", kTWKPEMFileMaxBytes},
                           Row{folder / "utf16.pem", TWKPEMFileText::Ok, "caf\xC3\xA9\n-----BEGIN", utf16.size()},
                           Row{folder / "utf8.pem", TWKPEMFileText::Ok, "caf\xC3\xA9\n-----BEGIN", block.size() + 6},
                           Row{folder / "latin1.pem", TWKPEMFileText::Ok, "caf\xC3\xA9\n-----BEGIN", block.size() + 5}}) {
        const TWKPEMFileText::Result result = TWKPEMFileText::read(row.path);
        EXPECT_EQ(result.why, row.why) << row.path;
        // The size reported for a folder depends on the file system, so it is not compared.
        if (row.path.filename() != "folder.pem") {
            EXPECT_EQ(result.size, row.size) << row.path;
        }
        // The text is there exactly when the reason is Ok, so a caller may test either one.
        EXPECT_EQ(result.text.has_value(), row.why == TWKPEMFileText::Ok) << row.path;
        if (result.text) {
            EXPECT_EQ(result.text->substr(0, row.startsWith.size()), row.startsWith) << row.path;
            EXPECT_EQ(LXSecurity::extractItemsFromPEMs(*result.text).size(), 1u) << row.path;
        }
    }

    // Through the import: the refusals are logged and alerted, and nothing is stored.
    auto svc = openVPNOf(custom_);
    // Cleared first, so that nullopt after each refusal proves that nothing was stored.
    svc->setCa(std::nullopt);
    showPane(svc);
    struct Refusal {
        fs::path path;
        std::string line;
    };
    // The two refusals are logged differently: a file over the limit is named with its size, one
    // that cannot be read without it. The user sees the same alert for both.
    for (const Refusal& refusal :
         {Refusal{folder / "over.pem", "Couldn't handle dropped file file://" + (folder / "over.pem").string() + " of 1048577 bytes"},
          Refusal{folder / "fifo.pem", "Unable to load string for file file://" + (folder / "fifo.pem").string()}}) {
        // Stands in for the open panel and returns this path, so importAuthFile runs through
        // without a window. The alert override on the next line likewise answers in place of the
        // user.
        TWKFilePanels::ScopedScript panels({refusal.path});
        QVAlertPresenter::ScopedOverride alerts(1);
        EventCapture capture;
        pane_->importAuthFile(TWKPKIItemTagCA);
        bool logged = false;
        // The expected text may sit anywhere in a logged line, so whatever the log puts around it
        // does not matter.
        for (const std::string& line : messages(capture)) logged = logged || line.find(refusal.line) != std::string::npos;
        EXPECT_TRUE(logged) << refusal.line;
        ASSERT_EQ(alerts.requests().size(), 1u);
        EXPECT_EQ(alerts.requests()[0].title, QStringLiteral("Unknown file format"));
        EXPECT_EQ(svc->ca(), std::nullopt);
    }
}

TEST_F(TWKProxyManagerServiceOpenVPNVCTest, ImportsAndDrops) {
    auto svc = openVPNOf(custom_);
    svc->setCa(std::nullopt);
    svc->setKey(std::nullopt);
    showPane(svc);
    UrlRecorder urls;
    // The handlers catch the help page for both schemes, so no browser is started. They apply to
    // the whole process and point to a local object, which is why they are removed at the end of
    // the test.
    QDesktopServices::setUrlHandler("https", &urls, "open");
    QDesktopServices::setUrlHandler("http", &urls, "open");
    const fs::path folder = dir_.path() / "imports";
    fs::create_directories(folder);

    // Two blocks with text around them: both stored, re-emitted, the rest dropped.
    const std::string two = "Bag attributes\n" + pki_.caPem + "between\n" + pki_.clientCertPem + "trailer\n";
    writeBytes(folder / "two.pem", two);
    {
        TWKFilePanels::ScopedScript panels({folder / "two.pem"});
        QVAlertPresenter::ScopedOverride alerts(1);
        pane_->importAuthFile(TWKPKIItemTagCA);
        ASSERT_EQ(panels.openRequests().size(), 1u);
        EXPECT_EQ(panels.openRequests()[0].message, QStringLiteral("Import a PEM file (.pem, .key, .crt, etc):"));
        EXPECT_EQ(panels.openRequests()[0].filters,
                  QStringList({QStringLiteral("PEM files (*.pem *.key *.cert *.crt)"), QStringLiteral("All files (*)")}));
        EXPECT_TRUE(alerts.requests().empty());
        ASSERT_TRUE(svc->ca().has_value());
        // The extractor groups blocks by kind. Both blocks are certificates, so they form one
        // entry that holds two items, and the import into the CA keeps both.
        EXPECT_EQ(LXSecurity::extractItemsFromPEMs(*svc->ca()).front().second.size(), 2u);
        EXPECT_EQ(svc->ca()->find("Bag attributes"), std::string::npos);
        EXPECT_EQ(svc->ca()->find("between"), std::string::npos);
        // The blocks are written anew and not copied, with no line longer than the 64 characters
        // usual in PEM.
        for (const QString& line : QString::fromStdString(*svc->ca()).split('\n')) EXPECT_LE(line.size(), 64);
        // The service has the new value at once, but the preview is compared only after pending
        // events have run.
        settle();
        EXPECT_EQ(pane_->pkiCACertView()->value().toStdString(), *svc->ca());
    }

    // No block: the alert, nothing stored; "More Info" opens the help page.
    writeBytes(folder / "plain.txt", "just some words\n");
    {
        TWKFilePanels::ScopedScript panels({folder / "plain.txt"});
        // Answer 0 presses "More Info", which leads to the one address checked below. The other
        // alerts in this test are answered with 1.
        QVAlertPresenter::ScopedOverride alerts(0);
        // The certificate may already be set on this service, so the refusal is checked against
        // the earlier value and not against nullopt.
        const std::optional<std::string> before = svc->cert();
        pane_->importAuthFile(TWKPKIItemTagCert);
        ASSERT_EQ(alerts.requests().size(), 1u);
        EXPECT_EQ(alerts.requests()[0].title, QStringLiteral("Unknown file format"));
        EXPECT_EQ(alerts.requests()[0].message, QStringLiteral("Please import certificate and key data in PEM format."));
        EXPECT_EQ(svc->cert(), before);
        ASSERT_EQ(urls.urls.size(), 1u);
        EXPECT_TRUE(urls.urls[0].toString().endsWith(QStringLiteral("/tarnwick/pem-file-format"))) << urls.urls[0].toString().toStdString();
    }
    // Cancel in the panel does nothing.
    {
        // A script without paths acts as a cancelled panel.
        TWKFilePanels::ScopedScript panels;
        QVAlertPresenter::ScopedOverride alerts(1);
        pane_->importAuthFile(TWKPKIItemTagKey);
        EXPECT_TRUE(alerts.requests().empty());
        EXPECT_EQ(svc->key(), std::nullopt);
    }

    // A drop of PEM text on the key's view stores the key.
    {
        QVAlertPresenter::ScopedOverride alerts(1);
        auto* data = new QMimeData;
        data->setText(QString::fromStdString(pki_.clientKeyPem));
        EXPECT_TRUE(dropOn(pane_->pkiClientKeyView(), data));
        // The data is destroyed before the checks, as happens after a real drag. The stored key
        // must not depend on it.
        delete data;
        EXPECT_EQ(svc->key(), trimmed(normalised(pki_.clientKeyPem)));
        // The highlight set during the drag has to go away with the drop, since no leave event
        // follows one.
        EXPECT_FALSE(pane_->pkiClientKeyView()->over());
        EXPECT_TRUE(alerts.requests().empty());
    }
    // A file URL drop on the CA's view stores the CA.
    writeBytes(folder / "ca.crt", pki_.caPem);
    {
        // The import above stored a CA, so it is cleared to make sure that the value checked below
        // comes from the drop.
        svc->setCa(std::nullopt);
        QVAlertPresenter::ScopedOverride alerts(1);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString((folder / "ca.crt").string()))});
        // The data carries both a URL and a text that disagree. The file must win, or the drop
        // would end in the alert.
        data.setText(QStringLiteral("not the file"));
        EXPECT_TRUE(dropOn(pane_->pkiCACertView(), &data));
        EXPECT_EQ(svc->ca(), trimmed(normalised(pki_.caPem)));
        EXPECT_TRUE(alerts.requests().empty());
    }
    // An image's URL holds no block: the alert, nothing changes.
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString((folder / "picture.png").string()), "PNG"));
    {
        QVAlertPresenter::ScopedOverride alerts(1);
        const std::optional<std::string> before = svc->cert();
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString((folder / "picture.png").string()))});
        // The enter is accepted because the data has a file URL. The contents are judged only at
        // the drop, so the refusal comes as an alert and not as a refused drag.
        EXPECT_TRUE(dropOn(pane_->pkiClientCertView(), &data));
        ASSERT_EQ(alerts.requests().size(), 1u);
        EXPECT_EQ(alerts.requests()[0].title, QStringLiteral("Unknown file format"));
        EXPECT_EQ(svc->cert(), before);
    }
    // A FIFO's URL yields no text: the refusal, no hang.
    ASSERT_EQ(::mkfifo((folder / "fifo.pem").c_str(), 0600), 0);
    {
        QVAlertPresenter::ScopedOverride alerts(1);
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString((folder / "fifo.pem").string()))});
        // Here too the enter is accepted. The drop then takes the same refusal as an import of a
        // FIFO and must return without waiting for a writer.
        EXPECT_TRUE(dropOn(pane_->pkiClientCertView(), &data));
        EXPECT_EQ(alerts.requests().size(), 1u);
    }

    // On an own server the enter is refused, no alert, nothing changes.
    auto own = openVPNOf(ownServer("de1"));
    showPane(own);
    {
        QVAlertPresenter::ScopedOverride alerts(1);
        const std::optional<std::string> before = own->key();
        QMimeData data;
        data.setText(QString::fromStdString(pki_.clientKeyPem));
        // The same text was accepted on the custom server above, so the refusal comes from the
        // server being the user's own and not from the data.
        EXPECT_FALSE(dropOn(pane_->pkiClientKeyView(), &data));
        EXPECT_FALSE(pane_->pkiClientKeyView()->over());
        EXPECT_TRUE(alerts.requests().empty());
        EXPECT_EQ(own->key(), before);
    }
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
}

TEST_F(TWKProxyManagerServiceOpenVPNVCTest, Editor) {
    auto svc = openVPNOf(custom_);
    svc->setCa(pki_.caPem);
    svc->setCert(pki_.clientCertPem);
    svc->setKey(pki_.clientKeyPem);
    auto own = openVPNOf(ownServer("de1"));
    struct Row {
        uint64_t tag;
        bool editable;
        const char* prompt;
    };
    // Tags 0, 1 and 2 are the CA, the client certificate and the client key. Any prompt for a
    // read-only item drops the "Enter". Tag 99 names no item: the editor still opens, with an
    // empty prompt and an empty text.
    for (const Row& row : {Row{0, true, "Enter your Certificate Authority's certificate in PEM format:"},
                           Row{1, true, "Enter your client certificate in PEM format:"},
                           Row{2, true, "Enter your client private key in PEM format:"},
                           Row{99, true, ""},
                           Row{0, false, "Your Certificate Authority's certificate in PEM format:"},
                           Row{1, false, "Your client certificate in PEM format:"},
                           Row{2, false, "Your client private key in PEM format:"},
                           Row{99, false, ""}}) {
        showPane(row.editable ? std::static_pointer_cast<TWKProxyService>(svc) : own);
        pane_->editAuthFile(row.tag);
        settle();
        TWKProxyManagerOpenVPNPEMEditorVC* editor = pane_->PEMEditorVC();
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->message(), row.prompt) << row.tag;
        EXPECT_EQ(editor->titleField()->text().toStdString(), row.prompt);
        EXPECT_EQ(editor->editable(), row.editable);
        EXPECT_EQ(editor->tag(), row.tag);
        EXPECT_EQ(editor->textView()->isReadOnly(), !row.editable);
        ASSERT_NE(editor->dialog(), nullptr);
        EXPECT_TRUE(editor->dialog()->isVisible());
        // Window modality blocks the pane's window only; the application's other windows stay
        // usable.
        EXPECT_EQ(editor->dialog()->windowModality(), Qt::WindowModal);
        if (row.tag == 99) {
            EXPECT_TRUE(editor->workingCert().empty());
        }
        // The own server's items show with Save disabled.
        if (!row.editable) {
            EXPECT_FALSE(editor->saveButton()->isEnabled()) << row.tag;
        }
        // Closed before the next row, so that each row checks a dialog it opened itself.
        editor->cancelEditPEM();
        EXPECT_FALSE(editor->dialog()->isVisible());
    }

    // On a custom server Save follows the text's validity; saving stores the text as typed.
    showPane(svc);
    pane_->editAuthFile(TWKPKIItemTagCert);
    // Fetched again after showPane. The pane returns the same editor on each call, so the pointer
    // stays good for the three openings below.
    TWKProxyManagerOpenVPNPEMEditorVC* editor = pane_->PEMEditorVC();
    EXPECT_EQ(editor, pane_->PEMEditorVC());
    std::vector<bool> flips;
    QObject::connect(editor, &TWKProxyManagerOpenVPNPEMEditorVC::validPEMChanged, [&](bool v) { flips.push_back(v); });
    editor->textView()->setPlainText(QStringLiteral("not a pem"));
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    // The signal reports changes of validity, not edits. The editor opens on a valid certificate,
    // the first bad text gives false, this second one gives nothing, and the good text gives true:
    // {false, true}.
    editor->textView()->setPlainText(QStringLiteral("still not a pem"));
    // One valid block is enough, even with spaces before it and a comment after it. Unlike an
    // import, saving keeps the comment and cuts only the outer whitespace. The block is the CA's,
    // which shows that the editor does not check that the certificate suits the item.
    const std::string typed = "  " + pki_.caPem + "comment after\n";
    editor->textView()->setPlainText(QString::fromStdString(typed));
    EXPECT_TRUE(editor->saveButton()->isEnabled());
    EXPECT_EQ(flips, std::vector<bool>({false, true}));
    editor->saveButton()->click();
    settle();
    EXPECT_FALSE(editor->dialog()->isVisible());
    EXPECT_EQ(svc->cert(), trimmed(typed));

    // The save block itself stores whatever it is given.
    pane_->editAuthFile(TWKPKIItemTagKey);
    // This goes past the Save button. Validity is enforced only by disabling that button, so code
    // that calls saveEditPEM() directly has to check the text itself.
    editor->setWorkingCert("not a pem");
    editor->saveEditPEM();
    EXPECT_EQ(svc->key(), std::optional<std::string>("not a pem"));

    // Cancel stores nothing.
    pane_->editAuthFile(TWKPKIItemTagCA);
    editor->textView()->setPlainText(QString::fromStdString(pki_.clientCertPem));
    auto* cancel = ui::outlet<QPushButton>(editor->view(), "cancel");
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    // The service still holds the CA set at the start of the test, without its outer whitespace.
    EXPECT_EQ(svc->ca(), trimmed(pki_.caPem));
}

TEST_F(TWKProxyManagerServiceOpenVPNVCTest, DeleteAndVPNPreferences) {
    auto svc = openVPNOf(custom_);
    // All three items are set again on each pass, so every tag starts from a full service. Tags 0,
    // 1 and 2 each remove just their own item, and the unknown tag 99 removes none.
    for (uint64_t tag : {0u, 1u, 2u, 99u}) {
        svc->setCa(pki_.caPem);
        svc->setCert(pki_.clientCertPem);
        svc->setKey(pki_.clientKeyPem);
        showPane(svc);
        pane_->deleteAuthFile(tag);
        EXPECT_EQ(svc->ca().has_value(), tag != 0) << tag;
        EXPECT_EQ(svc->cert().has_value(), tag != 1) << tag;
        EXPECT_EQ(svc->key().has_value(), tag != 2) << tag;
        // The previews follow through the service's change.
        settle();
        EXPECT_EQ(pane_->pkiCACertView()->value().isEmpty(), tag == 0) << tag;
        EXPECT_EQ(pane_->pkiClientKeyView()->value().isEmpty(), tag == 2) << tag;
    }
    RecordingDelegate& d = sharedDelegate();
    // The button leads through the application's delegate, which opens the preferences window on
    // its VPN tab.
    outlet<QPushButton>("btn_vpnPrefs")->click();
    settle();
    ASSERT_NE(d.prefsWC(), nullptr);
    EXPECT_TRUE(d.prefsWC()->isWindowVisible());
    EXPECT_EQ(selectedPrefsTab(d.prefsWC()), std::optional<std::string>("vpn"));
}

// In a pane lower than its settings (the manager's window at its first size leaves it about 260 points)
// the lowest rows and buttons can still be scrolled into view.
TEST_F(TWKProxyManagerServiceOpenVPNVCTest, LowestControlsReachableInALowPane) {
    auto svc = openVPNOf(custom_);
    svc->setCa(pki_.caPem);
    svc->setCert(pki_.clientCertPem);
    svc->setKey(pki_.clientKeyPem);
    showPane(svc);
    hostWindow_->resize(620, 260);
    settle();
    QWidget* pane = pane_->view();
    for (const char* name : {"btn_test", "btn_vpnPrefs", "btn_delete"}) {
        auto* button = outlet<QPushButton>(name);
        ASSERT_NE(button, nullptr) << name;
        QScrollArea* area = nullptr;
        // Walks up from the button to the pane itself and no further, so a scroll area around the
        // pane does not count. Each find replaces the last one, which leaves the outermost area.
        for (QWidget* w = button->parentWidget(); w != nullptr && w != pane->parentWidget(); w = w->parentWidget()) {
            if (auto* a = qobject_cast<QScrollArea*>(w)) area = a;
        }
        ASSERT_NE(area, nullptr) << name << " is in no scrolling area";
        area->ensureWidgetVisible(button);
        settle();
        // The button's rectangle in the pane's coordinates. isVisible() also holds for a widget
        // that is scrolled out of sight, so only the containment check shows that the whole button
        // can be reached.
        const QRect shown(button->mapTo(pane, QPoint(0, 0)), button->size());
        EXPECT_TRUE(pane->rect().contains(shown)) << name;
        EXPECT_TRUE(button->isVisible()) << name;
    }
}

using TWKTextFilePreviewViewTest = TWKProxyManagerServiceOpenVPNVCTest;

TEST_F(TWKTextFilePreviewViewTest, Drawing) {
    struct Row {
        double w, h, r;
    };
    // The radius is 10, but never more than half the shorter side. 116x52 allows 26 and stays at
    // 10, 116x18 gives 9, and 14x18 gives 7.
    for (const Row& row : {Row{116, 52, 10}, Row{116, 18, 9}, Row{14, 18, 7}}) {
        EXPECT_DOUBLE_EQ(TWKTextFilePreviewCornerRadius(row.w, row.h), row.r) << row.w << "x" << row.h;
    }
    // QFontInfo tells which font was really matched, not which was asked for, so this fails when
    // the font is not installed and another takes its place.
    EXPECT_EQ(QFontInfo(TWKTextFilePreviewView::miniatureFont()).family(), QStringLiteral("DejaVu Sans Mono"));

    TWKTextFilePreviewView view;
    view.resize(120, 56);
    view.setValue(QString::fromStdString(pki_.caPem));
    const QColor highlight = view.palette().color(QPalette::Highlight);
    auto render = [&] {
        QImage image(view.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        // Without DrawWindowBackground the widget's background is left out, so pixels the view
        // does not paint stay transparent. The alpha checks below depend on that.
        view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    const QImage plain = render();
    view.setOver(true);
    const QImage over = render();
    // Inside the frame, away from the text: the highlight only while over.
    EXPECT_EQ(over.pixelColor(5, 28).rgb(), highlight.rgb());
    EXPECT_NE(plain.pixelColor(5, 28).rgb(), highlight.rgb());
    // Outside the frame: nothing either way.
    EXPECT_EQ(over.pixelColor(0, 0).alpha(), 0);
    // The miniature draws text in the inset area.
    int inked = 0;
    // Counts painted pixels in a 100 by 36 area of the plain image, because the highlight would
    // fill it in the other. Of 3600 pixels more than 50 must be painted, a low bound that does not
    // depend on exact glyph shapes.
    for (int y = 10; y < 46; ++y) {
        for (int x = 10; x < 110; ++x) inked += plain.pixelColor(x, y).alpha() > 0 ? 1 : 0;
    }
    EXPECT_GT(inked, 50);
}

}  // namespace

#include "openvpn_pane_test.moc"
