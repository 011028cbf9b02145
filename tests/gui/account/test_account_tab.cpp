/*
 * Drives the account page through its real widgets and checks what reaches the configuration file,
 * the service state, the diagnostics log and the main window's callbacks. A Fixture prepares a
 * temporary home and an optional configuration, then page() builds a visible tab whose callbacks
 * only count their calls. Stored data therefore has to be in place before page() runs, and the
 * counters, file and widgets are compared after each action. Tests with a _data slot run once per
 * table row, each time on a new fixture.
 */
#include "gui/account/account_tab.h"
#include "gui/shell/theme_sheets.h"
#include "manager/account/account.h"
#include "manager/app/config.h"
#include "manager/app/diagnostics.h"
#include "manager/service/state.h"
#include "testkit/file_size_limit.h"
#include "testkit/temp_home.h"
#include "testkit/written_state.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace orvenmark;
using gui::AccountTab;
using support::Json;

namespace {

// The page with the main window's parts it calls recorded.
struct Fixture {
    // Members are built in this order, so the temporary home exists before the state and before
    // the constructor body writes the configuration. It is also destroyed last.
    testkit::TempHome home;
    service::ServiceState state;
    int reloads = 0;
    int syncs = 0;
    int wizards = 0;
    int sign_ins = 0;

    explicit Fixture(const Json& config = Json::object()) {
        // An empty object skips the write, so such a test starts without a configuration saved by
        // the fixture.
        if (!config.empty()) config::save_config(config);
    }
    std::unique_ptr<AccountTab> page() {
        // The callbacks hold the fixture's address, so the fixture must outlive the page. Tests
        // declare it before the tab, and reverse destruction order takes the tab down first.
        gui::AccountTabHost host;
        host.state = &state;
        host.reload_workflows = [this] { ++reloads; };
        host.sync_account_state = [this] { ++syncs; };
        host.show_setup_wizard = [this] { ++wizards; };
        host.show_sign_in_screen = [this] { ++sign_ins; };
        auto tab = std::make_unique<AccountTab>(std::move(host));
        tab->resize(700, 560);
        tab->show();
        return tab;
    }
    Json config() const { return config::load_config(); }
};

// Types into the key field and finishes the edit with Return, as the user does.
void finish_edit(AccountTab& tab, const QString& typed) {
    QLineEdit* field = tab.key_field();
    // A hidden field cannot take focus. The button toggles, so it is clicked only while the
    // section is closed.
    if (!tab.api_key_section()->isVisible()) QTest::mouseClick(tab.toggle_button(), Qt::LeftButton);
    // Null and empty differ here: QString() leaves the field untouched, while "" clears it and
    // types nothing.
    if (!typed.isNull()) {
        field->clear();
        QTest::keyClicks(field, typed);
    }
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
}

}  // namespace

class TestAccountTab : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { qApp->setStyleSheet(themes::get_theme(QStringLiteral("Dark"))); }

    // A stored key: masked, locked, and nowhere on the page in clear.
    void stored_key_is_locked_and_masked() {
        Fixture f(Json{{"comfyui_api_key", "sk-secret-1"}});
        auto tab = f.page();
        // Opening the page already calls reload_workflows once; saving_the_key builds on this and
        // expects 2 after one save.
        QCOMPARE(f.reloads, 1);
        QVERIFY(tab->api_key_collapsed());
        QVERIFY(!tab->api_key_section()->isVisible());
        QCOMPARE(tab->toggle_button()->text(), QStringLiteral("▸  ComfyUI API Key"));
        QTest::mouseClick(tab->toggle_button(), Qt::LeftButton);
        QCOMPARE(tab->toggle_button()->text(), QStringLiteral("▾  ComfyUI API Key"));
        QVERIFY(tab->api_key_section()->isVisible());
        QCOMPARE(tab->key_field()->echoMode(), QLineEdit::Password);
        QVERIFY(tab->key_field()->isReadOnly());
        QCOMPARE(tab->key_status()->text(),
                 QStringLiteral("API key saved. Orvenmark can authenticate against ComfyUI API services."));
        // Only the start of the key is searched for, so a label showing a shortened key would fail
        // too.
        for (QLabel* label : tab->findChildren<QLabel*>())
            QVERIFY(!label->text().contains(QStringLiteral("sk-secret")));
        QVERIFY(tab->grab().save(QStringLiteral(QT_TESTCASE_BUILDDIR "/account_tab.png")));

        QTest::mouseClick(tab->edit_button(), Qt::LeftButton);
        QVERIFY(!tab->key_field()->isReadOnly());
        QVERIFY(!tab->edit_button()->isEnabled());
        // Edit selects the whole key, so the next typed character replaces it. selectedText()
        // gives the real text even in Password mode, while the screen still shows the mask.
        QCOMPARE(tab->key_field()->selectedText(), QStringLiteral("sk-secret-1"));
        QCOMPARE(tab->key_field()->echoMode(), QLineEdit::Password);
    }

    void saving_the_key_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("typed");  // null: finish the edit without typing
        QTest::addColumn<QString>("saved");
        QTest::addColumn<bool>("locked");
        QTest::addColumn<QString>("status");
        const QString saved_line =
            QStringLiteral("API key saved. Orvenmark can authenticate against ComfyUI API services.");
        const QString none_line = QStringLiteral(
            "No API key set. Personal API nodes that require authentication may fail; Orvenmark API "
            "workflows are not affected.");
        QTest::newRow("blanks around the key") << ""
                                               << "  sk-new  "
                                               << "sk-new" << true << saved_line;
        QTest::newRow("empty field") << ""
                                     << ""
                                     << "" << false << none_line;
        // Return alone counts as a save: the state goes from "before" to "" although nothing was
        // typed.
        QTest::newRow("unchanged field saves again") << "" << QString() << "" << false << none_line;
        QTest::newRow("only the old key name") << "old"
                                               << "sk-2"
                                               << "sk-2" << true << saved_line;
    }
    // Every finished edit stores the trimmed key (empty too), drops the old key name, publishes the
    // key in the state, synchronises it and reloads the Workflows page.
    void saving_the_key() {
        QFETCH(QString, stored);
        QFETCH(QString, typed);
        QFETCH(QString, saved);
        QFETCH(bool, locked);
        QFETCH(QString, status);
        Json config = Json{{"other", 1}};
        // The stored column goes under the old key name only. The field must still start empty and
        // editable, so "old" is not taken over as the current key.
        if (!stored.isEmpty()) config["comfy_org_api_key"] = stored.toStdString();
        Fixture f(config);
        // No row expects "before", so a save that left the state alone would fail the comparison
        // below.
        f.state.comfyui_api_key = "before";
        auto tab = f.page();
        QCOMPARE(tab->key_field()->text(), QString());
        QVERIFY(!tab->key_field()->isReadOnly());
        finish_edit(*tab, typed);
        const Json doc = f.config();
        QCOMPARE(doc["comfyui_api_key"], Json(saved.toStdString()));
        QVERIFY(!doc.contains("comfy_org_api_key"));
        QCOMPARE(doc["other"], Json(1));
        QCOMPARE(QString::fromStdString(f.state.comfyui_api_key), saved);
        QCOMPARE(QString::fromStdString(testkit::written_state().comfyui_api_key), saved);
        QCOMPARE(f.syncs, 1);
        // One reload comes from opening the page and one from the save. Together with the single
        // sync this shows that Return saves once, not twice.
        QCOMPARE(f.reloads, 2);
        QCOMPARE(tab->key_field()->isReadOnly(), locked);
        QCOMPARE(tab->key_status()->text(), status);
        QVERIFY(tab->key_status()->isVisible());
    }

    // A configuration that cannot be written stops the save there: the state keeps its key and the
    // failure is reported as unhandled.
    void failed_write_stops_the_save() {
        // The padding pushes the document well past the 1000-byte limit set below, so rewriting it
        // must fail whatever the key's length.
        Fixture f(Json{{"comfyui_api_key", ""}, {"padding", std::string(5000, 'x')}});
        f.state.comfyui_api_key = "before";
        auto tab = f.page();
        {
            testkit::ScopedFileSizeLimit limit(
                1000);  // the document fails, the short diagnostics line does not
            finish_edit(*tab, QStringLiteral("sk-new"));
        }
        // The limit ended with the block above, so it does not affect these checks.
        QCOMPARE(f.state.comfyui_api_key, std::string("before"));
        QCOMPARE(f.syncs, 0);
        // The earlier document is still readable after the failure, with its empty key.
        QCOMPARE(f.config()["comfyui_api_key"], Json(""));
        QVERIFY(!tab->key_field()->isReadOnly());
        const std::string diag = testkit::read_file(diagnostics::manager_diag_log_path());
        QVERIFY(diag.find("[unhandled]") != std::string::npos);
        // The failure report must not carry the key that was being saved.
        QVERIFY(diag.find("sk-new") == std::string::npos);
    }

    void language_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("selected");
        QTest::addColumn<int>("pick");
        QTest::addColumn<QString>("written");  // empty: nothing written
        // The rows show index 0 as "en", 1 as "de" and 2 as "fr". An unknown code already sits on
        // 0, so the pick has to be another index for the combo box to signal a change.
        QTest::newRow("unknown code shows English") << "xx" << 0 << 1 << "de";
        QTest::newRow("pick another") << "fr" << 2 << 0 << "en";
        QTest::newRow("pick the stored one") << "de" << 1 << 1 << "";
    }
    void language() {
        QFETCH(QString, stored);
        QFETCH(int, selected);
        QFETCH(int, pick);
        QFETCH(QString, written);
        Fixture f(Json{{"language", stored.toStdString()}});
        auto tab = f.page();
        QCOMPARE(tab->language_combo()->currentIndex(), selected);
        QCOMPARE(tab->language_combo()->count(), 12);
        QVERIFY(!tab->restart_note()->isVisible());
        // Taken after the page is built, so only a write caused by the pick counts. The time also
        // reveals a rewrite with identical content, which comparing the document would miss.
        const auto before = std::filesystem::last_write_time(config::get_config_path());
        tab->language_combo()->setCurrentIndex(pick);
        if (written.isEmpty()) {
            // setCurrentIndex() emits nothing when the index is already current, so the slot is
            // called directly to reach its own check for an unchanged language.
            tab->save_language(pick);  // a pick of the stored item still writes nothing
            QCOMPARE(std::filesystem::last_write_time(config::get_config_path()), before);
            QCOMPARE(f.config()["language"], Json(stored.toStdString()));
            QVERIFY(!tab->restart_note()->isVisible());
        } else {
            QCOMPARE(f.config()["language"], Json(written.toStdString()));
            QVERIFY(tab->restart_note()->isVisible());
        }
    }

    void buttons_by_record_data() {
        QTest::addColumn<bool>("record");
        QTest::newRow("signed in") << true;
        QTest::newRow("no record") << false;
    }
    void buttons_by_record() {
        QFETCH(bool, record);
        Fixture f;
        // The record has to be stored before page(), because the page is checked right after it is
        // built.
        if (record) account::save_account_record("a@x.io", "");
        auto tab = f.page();
        QTest::mouseClick(tab->wizard_button(), Qt::LeftButton);
        QCOMPARE(f.wizards, 1);
        // With a record the accessor is null and no child has the name either, so the button is
        // absent rather than hidden.
        QCOMPARE(tab->sign_in_button() == nullptr, record);
        QCOMPARE(tab->findChildren<QPushButton*>(QStringLiteral("sign_in_button")).isEmpty(), record);
        if (!record) {
            QCOMPARE(tab->sign_in_button()->text(), QStringLiteral("Login"));
            QCOMPARE(tab->sign_in_button()->property("primary").toBool(), true);
            QTest::mouseClick(tab->sign_in_button(), Qt::LeftButton);
            QCOMPARE(f.sign_ins, 1);
        }
    }
};

// The class uses Q_OBJECT inside a .cpp file, so its moc output must be included below it or the
// meta-object code is not linked.
QTEST_MAIN(TestAccountTab)
#include "test_account_tab.moc"
