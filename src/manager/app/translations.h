#pragma once
// Interface texts in twelve languages, looked up by dotted key. English is the complete table;
// the others fall back to it key by key. The tables are data files compiled into the program
// (resources/translations/<code>.json) so translators edit JSON, not code.
#include <QByteArray>
#include <QHash>
#include <QString>

#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace orvenmark::translations {

using Table = QHash<QString, QString>;

// (code, native name) in the order the language choosers list them; English first.
const std::vector<std::pair<QString, QString>>& LANGUAGES();

// Every language's table, keyed by code. Loaded once, on first use, from any thread.
const std::map<QString, Table>& TRANSLATIONS();

// Makes code the current language when a table exists for it (exact match), else English.
void init_language(const QString& code);
QString current_language();

// The current language's non-empty text, else the English text, else the key itself.
// Safe to call from worker threads.
QString tr(const char* key);
QString tr(const QString& key);

// The lookup tr does, over given tables: code's non-empty text, else English's, else the key.
QString translate(const std::map<QString, Table>& tables, const QString& code, const QString& key);

// Reads one table from JSON text: an object of string members. Members of any other type are
// skipped. Returns nothing when the text is not a JSON object; *error then says why.
std::optional<Table> parse_table(const QByteArray& json, QString* error = nullptr);

}  // namespace orvenmark::translations
