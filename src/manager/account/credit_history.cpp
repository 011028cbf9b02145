/*
 * Turns raw credit transactions into rows that can be cached, paged, described and exported. JSON
 * enters through normalize_transactions, both for a fresh list and for one read back from the
 * config document, so the rest can rely on lower-cased types and object metadata.
 * displayable_transactions drops superseded rows and page_at works out a window over a row count.
 * The label, detail, amount and time helpers each derive one text or number from a single row, and
 * csv_text combines them into a file. The functions work on their arguments alone, except
 * workflow_names, which keeps one name map for the life of the process.
 */
#include "manager/account/credit_history.h"

#include "manager/account/account.h"
#include "manager/account/cloud_balance.h"
#include "manager/app/bridge_dir.h"
#include "support/atomic_file.h"
#include "support/json_io.h"
#include "support/json_text.h"
#include "support/qt_text.h"
#include "support/text.h"

#include <QDateTime>
#include <QString>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

namespace orvenmark::credit_history {

namespace {

using text::q;

using support::Json;

// Python's str.title(): a letter at the start or after a non-letter is upper-cased, others lower-cased.
std::string title_case(QString s) {
    // Any non-letter resets the flag, not just a blank, so "don't" becomes "Don'T" and a letter
    // after a digit is upper-cased.
    bool after_letter = false;
    for (QChar& c : s) {
        const bool letter = c.isLetter();
        if (letter) c = after_letter ? c.toLower() : c.toUpper();
        after_letter = letter;
    }
    return s.toStdString();
}

// application_name compares these ids with lower-cased text, so an id with a capital would never
// match. The size is written out and has to grow with the table; a size larger than the list would
// leave null pointers in the comparison.
const std::array<std::pair<const char*, const char*>, 11> kApplicationNames{{
    {"houdini", "Houdini"},
    {"blender", "Blender"},
    {"cinema4d", "Cinema 4D"},
    {"c4d", "Cinema 4D"},
    {"maya", "Maya"},
    {"nuke", "Nuke"},
    {"aftereffects", "After Effects"},
    {"after_effects", "After Effects"},
    {"photoshop", "Photoshop"},
    {"unreal", "Unreal"},
    {"figma", "Figma"},
}};

// The leading blank makes a suffix match whole words only, and matching is case-sensitive. No
// entry is the ending of another, so their order does not affect the result.
constexpr std::array<const char*, 6> kModelSuffixes{" Reference To Video", " Image To Video",
                                                    " Text To Video",      " Video To Video",
                                                    " Image Edit",         " Reference"};

// Column titles are tied to the cells of csv_text by position only. Adding, removing or moving one
// here needs the same change in the row built there.
constexpr std::array<const char*, 13> kCsvColumns{
    "created_at",    "type",   "label",    "details",          "display_amount",   "raw_amount",
    "balance_after", "job_id", "currency", "captured_credits", "reserved_credits", "released_credits",
    "reason"};

// Callers act only on results above zero, so a zero counts the same as a figure that was not
// given.
long long metadata_cents(const Transaction& t, const char* key) {
    return cloud_balance::member_cents(t.metadata, key, 0);
}

std::string credits_phrase(const char* verb, long long value) {
    return std::string(verb) + " " + std::to_string(value) + " credits";
}

// Each part brings its own joining word and disappears with it when empty: "Reserved" with model
// "Model X" and program "c4d" gives "Reserved with Model X in Cinema 4D", and without a model
// "Reserved in Cinema 4D".
std::string with_phrases(const char* head, const Transaction& t, const WorkflowNames& names) {
    std::string out = head;
    const std::string model = model_name(t, names);
    if (!model.empty()) out += " with " + model;
    const std::string app = application_name(t.metadata);
    if (!app.empty()) out += " in " + app;
    return out;
}

// Our own amount texts: a sign, then "1,00€", or a currency sign or an upper-case code and a
// blank before the number ("+$1.00", "+£1.00", "+CHF 1.00", "CHF -1.00"). Only the currency code
// comes from outside, so any other text there still gets the guard.
bool own_signed_amount(std::string_view s) {
    // A text without a leading sign needs no exemption, because csv_cell would not take it for a
    // formula on that account.
    if (s.empty() || (s[0] != '-' && s[0] != '+')) return false;
    s.remove_prefix(1);
    bool prefixed = false;
    // The pound sign takes more than one byte in UTF-8, so its length comes from the literal,
    // while the dollar sign is one byte.
    if (s.starts_with("$") || s.starts_with("£")) {
        s.remove_prefix(s[0] == '$' ? 1 : std::string_view("£").size());
        prefixed = true;
    } else {
        // Capitals count as a currency code only when a blank follows: "CHF 1.00" has three
        // letters and a blank, so four characters go and "1.00" remains.
        std::size_t letters = 0;
        while (letters < s.size() && s[letters] >= 'A' && s[letters] <= 'Z') ++letters;
        if (letters > 0 && letters < s.size() && s[letters] == ' ') {
            s.remove_prefix(letters + 1);
            prefixed = true;
        }
    }
    // A minus may follow the currency prefix, but only there; a second sign directly after the
    // first fails the digit test below.
    if (prefixed && s.starts_with("-")) s.remove_prefix(1);
    // Without a prefix the euro sign must close the text: "-2,50€" loses its sign and its ending,
    // and "2,50" goes to the number test.
    if (!prefixed) {
        if (!s.ends_with("€")) return false;
        s.remove_suffix(std::string_view("€").size());
    }
    // What remains must start with a digit and hold only digits, dots and commas, so an expression
    // such as "+$1+2" is still guarded. The cast is needed because isdigit is undefined for
    // negative char values.
    const auto number_char = [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; };
    return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0])) &&
           std::all_of(s.begin(), s.end(), number_char);
}

// The apostrophe goes in before the quoting, so it ends up inside the quotes as part of the cell's
// text. "=A1,B1" becomes "'=A1,B1" and is then quoted for its comma; the amount "-2,50€" is quoted
// too, but gets no apostrophe.
std::string csv_cell(std::string s, bool amount) {
    if (!s.empty()) {
        const char c = s[0];
        const bool formula = c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
        if (formula && !(amount && own_signed_amount(s))) s.insert(s.begin(), '\'');
    }
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string quoted = "\"";
    for (char c : s) {
        if (c == '"')
            quoted += "\"\"";
        else
            quoted.push_back(c);
    }
    return quoted + "\"";
}

// Gives the metadata value as it was written, not a reformatted number. Missing, blank and zero
// values leave the cell empty, while text that cannot be read as cents is kept.
std::string credits_cell(const Transaction& t, const char* key) {
    const Json* value = json_text::member(t.metadata, key);
    if (value == nullptr) return {};
    const std::string text = json_text::text_of(*value);
    if (text::trim(text).empty()) return {};
    const auto cents = cloud_balance::coerce_cents(*value);
    if (cents && *cents == 0) return {};
    return text;
}

}  // namespace

Transactions normalize_transactions(const Json& list) {
    Transactions out;
    if (!list.is_array()) return out;
    for (const Json& entry : list) {
        // The limit counts rows kept, so skipped entries that are not objects do not use it up.
        if (out.size() >= MAX_TRANSACTIONS) break;
        if (!entry.is_object()) continue;
        Transaction t;
        t.id = json_text::member_text(entry, "id");
        t.type = text::lower(json_text::member_text(entry, "type"));
        t.amount = cloud_balance::member_cents(entry, "amount", 0);
        t.balance_after = cloud_balance::member_cents(entry, "balance_after", 0);
        t.job_id = json_text::member_text(entry, "job_id");
        t.provider = json_text::member_text(entry, "provider");
        t.model_key = json_text::member_text(entry, "model_key");
        t.workflow_key = json_text::member_text(entry, "workflow_key");
        // Metadata of any other kind is dropped and the default empty object stays, so later
        // lookups by key have an object to work on.
        if (const Json* metadata = json_text::member(entry, "metadata"); metadata && metadata->is_object())
            t.metadata = *metadata;
        t.created_at = json_text::member_text(entry, "created_at");
        out.push_back(std::move(t));
    }
    return out;
}

// Writes the same keys that normalize_transactions reads, which lets a cached list come back as
// equal rows. A new field has to be added in both places, or it is lost on the way through the
// cache.
Json to_json(const Transactions& transactions) {
    Json list = Json::array();
    for (const Transaction& t : transactions) {
        list.push_back(Json{{"id", t.id},
                            {"type", t.type},
                            {"amount", t.amount},
                            {"balance_after", t.balance_after},
                            {"job_id", t.job_id},
                            {"provider", t.provider},
                            {"model_key", t.model_key},
                            {"workflow_key", t.workflow_key},
                            {"metadata", t.metadata},
                            {"created_at", t.created_at}});
    }
    return list;
}

// Reading and writing the cache both go through this key, so a change of e-mail in the document
// switches to another entry. All documents without an e-mail share "default".
std::string cache_key(const config::ConfigDocument& doc) {
    std::string email;
    if (const Json* record = json_text::member(doc, config::key::LICENSE.name); record && record->is_object())
        email = json_text::member_text(*record, "email");
    if (email.empty()) email = text::trim(config::get(doc, config::key::REMEMBERED_LOGIN_EMAIL));
    email = text::lower(email);
    return email.empty() ? std::string("default") : email;
}

Transactions cached_transactions(const config::ConfigDocument& doc) {
    const Json* cache = json_text::member(doc, KEY_CACHE);
    if (cache == nullptr || !cache->is_object()) return {};
    const Json* entry = json_text::member(*cache, cache_key(doc));
    if (entry == nullptr) return {};
    // An entry may be a bare list or an object with the list under "transactions", the form
    // put_cache_entry writes. Both are normalised again, so a damaged or oversized entry is cut
    // down to usable rows.
    if (entry->is_array()) return normalize_transactions(*entry);
    if (entry->is_object()) {
        if (const Json* list = json_text::member(*entry, "transactions"))
            return normalize_transactions(*list);
    }
    return {};
}

void put_cache_entry(config::ConfigDocument& doc, const Transactions& transactions,
                     const std::string& currency, const std::string& updated_at) {
    const std::string key = cache_key(doc);
    // Entries are stored by key, so a value that is not an object is replaced by an empty one
    // first. Only the document in memory changes here; saving it is up to the caller.
    if (!doc.contains(KEY_CACHE) || !doc[KEY_CACHE].is_object()) doc[KEY_CACHE] = Json::object();
    doc[KEY_CACHE][key] =
        Json{{"transactions", to_json(transactions)}, {"currency", currency}, {"updated_at", updated_at}};
}

// Needs two passes, because the row that supersedes another may stand before or after it in the
// list. For one job with a reservation, a capture and a release, only the capture stays; with a
// reservation and a release, the release stays. Rows without a job id are kept, since nothing ties
// them to another row.
Transactions displayable_transactions(const Transactions& transactions) {
    std::vector<std::string> finished;
    std::vector<std::string> captured;
    for (const Transaction& t : transactions) {
        if (t.job_id.empty()) continue;
        if (t.type == "refund" || t.type == "capture" || t.type == "release") finished.push_back(t.job_id);
        if (t.type == "capture") captured.push_back(t.job_id);
    }
    auto in = [](const std::vector<std::string>& ids, const std::string& id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    Transactions out;
    for (const Transaction& t : transactions) {
        if (!t.job_id.empty()) {
            if (t.type == "reservation" && in(finished, t.job_id)) continue;
            if (t.type == "release" && in(captured, t.job_id)) continue;
        }
        out.push_back(t);
    }
    return out;
}

Page page_at(std::size_t total, std::size_t offset) {
    Page page;
    page.total = total;
    // Has to come before the correction below, where total - 1 would wrap around for an unsigned
    // zero.
    if (total == 0) return page;
    // Moves an offset past the end to the start of the last page: 120 rows and offset 200 give
    // (119 / 50) * 50 = 100, leaving 20 rows. The minus one matters for full pages: 100 rows give
    // 50, not an empty page at 100. An offset within range is not rounded to a page start.
    if (offset >= total) offset = ((total - 1) / PAGE_SIZE) * PAGE_SIZE;
    page.offset = offset;
    page.count = std::min(PAGE_SIZE, total - offset);
    return page;
}

WorkflowNames read_workflow_names(const std::filesystem::path& manifest) {
    WorkflowNames names;
    try {
        const std::optional<Json> doc = support::read_json_file(manifest);
        if (!doc) return {};
        // The order decides which name wins, because a later assignment to the same id replaces
        // the earlier one.
        for (const char* group : {"workflows", "local_workflows"}) {
            const Json* list = json_text::member(*doc, group);
            if (list == nullptr || !list->is_array()) continue;
            for (const Json& entry : *list) {
                if (!entry.is_object()) continue;
                std::string id = json_text::member_text(entry, "id");
                std::string name = json_text::member_text(entry, "name");
                if (!id.empty() && !name.empty()) names[std::move(id)] = std::move(name);
            }
        }
    } catch (...) {
        // Returns a fresh map rather than the names gathered so far, so a failure halfway does not
        // leave a partial list.
        return {};
    }
    return names;
}

const WorkflowNames& workflow_names() {
    // The language makes the first initialisation of a local static safe across threads. The
    // result is final for the process: after a failed read the map stays empty, and a manifest
    // changed later is not picked up until a restart.
    static const WorkflowNames names = read_workflow_names(bridge::MANIFEST_PATH());
    return names;
}

std::string readable_slug(std::string_view text) {
    QString s = q(std::string(text));
    for (QChar& c : s) {
        if (c == QLatin1Char('_') || c == QLatin1Char('-') || c == QLatin1Char('/')) c = QLatin1Char(' ');
    }
    return title_case(s.simplified());
}

std::string application_name(const Json& metadata) {
    // The order is a priority: the first key with text decides, even when its value is not in the
    // table. "c4d" gives "Cinema 4D", and an unlisted "my_tool" gives "My Tool".
    for (const char* key : {"program", "dcc", "app", "host_app", "source_app"}) {
        const std::string value = json_text::member_text(metadata, key);
        if (value.empty()) continue;
        const std::string wanted = text::lower(value);
        for (const auto& [id, name] : kApplicationNames)
            if (wanted == id) return name;
        return readable_slug(value);
    }
    return {};
}

std::string model_name(const Transaction& t, const WorkflowNames& names) {
    if (t.workflow_key.empty()) return {};
    const auto it = names.find(t.workflow_key);
    // An id the manifest does not name still gets a readable text, and no suffix is removed from
    // it.
    if (it == names.end()) return readable_slug(t.workflow_key);
    std::string name = it->second;
    // At most one suffix goes: "Model X Image To Video" becomes "Model X", while "Model X
    // Reference Image Edit" keeps "Reference".
    for (const char* suffix : kModelSuffixes) {
        const std::string_view tail(suffix);
        if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0) {
            name.resize(name.size() - tail.size());
            break;
        }
    }
    return text::trim(name);
}

// Types are compared in lower case, as normalize_transactions stores them. An unlisted type is
// made readable instead of being hidden: "manual_credit" becomes "Manual Credit", and an empty
// type becomes "Activity".
std::string label(const Transaction& t, const WorkflowNames& names) {
    if (t.type == "purchase") return "Balance top-up";
    if (t.type == "reservation") return with_phrases("Reserved", t, names);
    if (t.type == "capture") return with_phrases("Render finalized", t, names);
    if (t.type == "release") return with_phrases("Unused balance returned", t, names);
    if (t.type == "refund") return with_phrases("Balance refunded", t, names);
    if (t.type == "bonus") return "Bonus balance";
    if (t.type == "adjustment") return "Balance adjustment";
    std::string words = t.type.empty() ? std::string("activity") : t.type;
    for (char& c : words)
        if (c == '_') c = ' ';
    // Blanks stay as they are, unlike the slug's.
    return title_case(q(text::trim(words)));
}

long long effective_amount(const Transaction& t) {
    if (t.type == "capture") {
        const long long captured = metadata_cents(t, "captured_credits");
        // The sign is turned because metadata gives the cost as a positive figure: 120 captured
        // credits show as -120, whatever the row's own amount says.
        if (captured > 0) return -captured;
    }
    return t.amount;
}

std::string detail_text(const Transaction& t) {
    std::vector<std::string> parts;
    const long long captured = metadata_cents(t, "captured_credits");
    const long long reserved = metadata_cents(t, "reserved_credits");
    const long long released = metadata_cents(t, "released_credits");
    if (t.type == "capture") {
        if (captured > 0) parts.push_back(credits_phrase("final cost", captured));
        // The reserved figure appears only when it differs from the final cost: 80 captured of 100
        // reserved gives "final cost 80 credits • reserved 100 credits", but 100 of 100 gives just
        // the cost.
        if (reserved > 0 && reserved != captured) parts.push_back(credits_phrase("reserved", reserved));
    } else if (t.type == "release") {
        if (released > 0) parts.push_back(credits_phrase("released", released));
    } else if (t.type == "reservation") {
        if (reserved > 0) parts.push_back(credits_phrase("reserved", reserved));
    } else if (t.type == "refund") {
        const QString reason = q(json_text::member_text(t.metadata, "reason"));
        // Counting in code points keeps the cut from splitting a character that takes two UTF-16
        // units. A reason of exactly MAX_REASON_CHARS stays whole; a longer one is cut to that
        // length before the dots are added.
        const QList<uint> points = reason.toUcs4();
        if (points.size() > static_cast<qsizetype>(MAX_REASON_CHARS)) {
            const QString cut = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()),
                                                  static_cast<qsizetype>(MAX_REASON_CHARS));
            parts.push_back(cut.toStdString() + "...");
        } else if (!reason.isEmpty()) {
            parts.push_back(reason.toStdString());
        }
    }
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : " • ") + part;
    return out;
}

std::string time_text(const std::string& created_at, const QTimeZone& zone) {
    const std::string stripped = text::trim(created_at);
    if (stripped.empty()) return "Unknown time";
    QDateTime when = QDateTime::fromString(q(stripped), Qt::ISODateWithMs);
    if (!when.isValid()) return stripped;
    // Qt reads a time without an offset as local time. Setting the zone keeps the clock reading
    // and only changes what it refers to, so 12:00 is taken as 12:00 UTC and shows as 13:00 in a
    // zone one hour ahead.
    if (when.timeSpec() == Qt::LocalTime) when.setTimeZone(QTimeZone::utc());
    return when.toTimeZone(zone).toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
}

// A dash is only noted when a separator is met and written before the next kept character, so runs
// shrink to one and none stands at either end: "__Team  One!" gives "team-one". Only a-z, 0-9 and
// dashes remain, so the part cannot hold a path separator.
std::string csv_name_part(const std::string& key) {
    std::string out;
    bool pending_dash = false;
    for (char c : text::lower(key)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            if (pending_dash && !out.empty()) out.push_back('-');
            pending_dash = false;
            out.push_back(c);
        } else {
            pending_dash = true;
        }
    }
    return out.empty() ? std::string("account") : out;
}

std::string csv_file_name(const std::string& key, const QDate& today) {
    return "orvenmark-billing-history-" + csv_name_part(key) + "-" +
           today.toString(QStringLiteral("yyyyMMdd")).toStdString() + ".csv";
}

std::string csv_text(const Transactions& rows, const std::string& currency, const WorkflowNames& names,
                     const QTimeZone& zone) {
    // The byte-order mark lets spreadsheet programs recognise UTF-8; without it some would garble
    // the euro sign and the bullet in the details.
    std::string out = "\xEF\xBB\xBF";
    // The flag beside each cell marks an amount text built here, which csv_cell may exempt from
    // the formula guard. Set it for money cells only, never for text taken over from a
    // transaction.
    auto write_row = [&out](const std::vector<std::pair<std::string, bool>>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i != 0) out.push_back(',');
            out += csv_cell(cells[i].first, cells[i].second);
        }
        out += "\r\n";
    };
    std::vector<std::pair<std::string, bool>> header;
    for (const char* column : kCsvColumns) header.emplace_back(column, false);
    write_row(header);
    for (const Transaction& t : rows) {
        // The cells follow the order of kCsvColumns. The display amount can differ from the raw
        // one for captures, where effective_amount prefers the captured credits.
        write_row({{time_text(t.created_at, zone), false},
                   {t.type, false},
                   {label(t, names), false},
                   {detail_text(t), false},
                   {cloud_balance::signed_money_text(effective_amount(t), currency), true},
                   {cloud_balance::signed_money_text(t.amount, currency), true},
                   {cloud_balance::money_text(t.balance_after, currency), true},
                   {t.job_id, false},
                   {currency, false},
                   {credits_cell(t, "captured_credits"), false},
                   {credits_cell(t, "reserved_credits"), false},
                   {credits_cell(t, "released_credits"), false},
                   {json_text::member_text(t.metadata, "reason"), false}});
    }
    return out;
}

void write_csv(const std::filesystem::path& path, const std::string& bytes) {
    support::write_file_atomic(path, bytes);
}

}  // namespace orvenmark::credit_history
