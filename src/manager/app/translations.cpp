/*
 * Loads one JSON table per listed language from the program's Qt resources and resolves text keys
 * against them. The first use of the tables triggers the load, and after that they stay as they
 * are, so the only state that changes is an atomic index into the language list. init_language
 * sets that index and tr reads it afresh on each call, so a text fetched earlier keeps its old
 * language until it is asked for again.
 */
#include "manager/app/translations.h"

#include <QFile>
#include <QLoggingCategory>

#include <nlohmann/json.hpp>

#include <atomic>

namespace orvenmark::translations {

namespace {

Q_LOGGING_CATEGORY(lc, "orvenmark.translations")

// Index into LANGUAGES(): written on the UI thread, read from any thread.
std::atomic<std::size_t> current_index{0};

// A language whose file is missing or unreadable gets no entry, and the loop goes on with the next
// one. init_language then refuses its code; the failure itself shows only as a log warning.
std::map<QString, Table> load_all() {
    std::map<QString, Table> tables;
    for (const auto& [code, native_name] : LANGUAGES()) {
        Q_UNUSED(native_name);
        QFile file(QStringLiteral(":/translations/%1.json").arg(code));
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lc) << "translation table missing:" << file.fileName();
            continue;
        }
        QString error;
        auto table = parse_table(file.readAll(), &error);
        if (!table) {
            qCWarning(lc) << "translation table" << file.fileName() << "unreadable:" << error;
            continue;
        }
        tables.emplace(code, std::move(*table));
    }
    return tables;
}

}  // namespace

const std::vector<std::pair<QString, QString>>& LANGUAGES() {
    static const std::vector<std::pair<QString, QString>> languages = {
        {QStringLiteral("en"), QStringLiteral("English")},
        {QStringLiteral("de"), QStringLiteral("Deutsch")},
        {QStringLiteral("fr"), QStringLiteral("Français")},
        {QStringLiteral("es"), QStringLiteral("Español")},
        {QStringLiteral("it"), QStringLiteral("Italiano")},
        {QStringLiteral("ja"), QStringLiteral("日本語")},
        {QStringLiteral("zh"), QStringLiteral("中文")},
        {QStringLiteral("ko"), QStringLiteral("한국어")},
        {QStringLiteral("pt"), QStringLiteral("Português")},
        {QStringLiteral("nl"), QStringLiteral("Nederlands")},
        {QStringLiteral("ru"), QStringLiteral("Русский")},
        {QStringLiteral("pl"), QStringLiteral("Polski")},
    };
    return languages;
}

const std::map<QString, Table>& TRANSLATIONS() {
    // A function-local static is initialised exactly once even when threads race to it.
    static const std::map<QString, Table> tables = load_all();
    return tables;
}

void init_language(const QString& code) {
    const auto& languages = LANGUAGES();
    std::size_t index = 0;
    // Being listed is not enough: without a loaded table the index stays 0, which is English.
    if (TRANSLATIONS().count(code) != 0) {
        for (std::size_t i = 0; i < languages.size(); ++i) {
            if (languages[i].first == code) {
                index = i;
                break;
            }
        }
    }
    current_index.store(index, std::memory_order_release);
}

QString current_language() {
    // Needs no bounds check, because init_language stores only 0 or a position it found in this
    // same list.
    return LANGUAGES()[current_index.load(std::memory_order_acquire)].first;
}

QString translate(const std::map<QString, Table>& tables, const QString& code, const QString& key) {
    // For English itself both rounds search the same table, which costs a second lookup but
    // changes nothing.
    for (const QString& wanted : {code, LANGUAGES().front().first}) {
        const auto table = tables.find(wanted);
        if (table == tables.end()) {
            continue;
        }
        const auto text = table->second.constFind(key);
        // An empty text counts as untranslated, so a key left as "" in the German table still
        // shows the English words.
        if (text != table->second.constEnd() && !text->isEmpty()) {
            return *text;
        }
    }
    return key;
}

QString tr(const char* key) {
    return translate(TRANSLATIONS(), current_language(), QString::fromUtf8(key));
}

QString tr(const QString& key) {
    return translate(TRANSLATIONS(), current_language(), key);
}

std::optional<Table> parse_table(const QByteArray& json, QString* error) {
    // The last argument turns parse exceptions off; malformed text comes back as a discarded
    // value, tested next.
    auto doc = nlohmann::ordered_json::parse(json.begin(), json.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        if (error) {
            *error =
                doc.is_discarded() ? QStringLiteral("not valid JSON") : QStringLiteral("not a JSON object");
        }
        return std::nullopt;
    }
    Table table;
    // Nested objects are not flattened: {"a": {"b": "x"}} adds nothing, so a dotted key must be
    // written whole, as "a.b".
    for (const auto& [key, value] : doc.items()) {
        if (value.is_string()) {
            table.insert(QString::fromStdString(key), QString::fromStdString(value.get<std::string>()));
        }
    }
    return table;
}

}  // namespace orvenmark::translations
