#pragma once
// The credit history without a page: transactions as the balance reply delivers them, normalised;
// the per-account cache in config.json; the rows a later row of the same job supersedes; paging;
// the plain-words label, detail and time of a row; the CSV export.
#include "manager/app/config.h"
#include "manager/app/config_keys.h"
#include "support/json_io.h"

#include <QDate>
#include <QTimeZone>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvenmark::credit_history {

inline constexpr const char* KEY_CACHE = config::key::CLOUD_BALANCE_TRANSACTIONS_CACHE.name;
// The payment provider's orders page, where invoices and receipts for top-ups live.
inline constexpr const char* LEMON_ORDERS_URL = "https://app.lemonsqueezy.com/my-orders";
inline constexpr std::size_t MAX_TRANSACTIONS = 500;
inline constexpr std::size_t PAGE_SIZE = 50;
inline constexpr std::size_t MAX_REASON_CHARS = 120;

struct Transaction {
    std::string id;
    std::string type;      // lower-cased
    long long amount = 0;  // cents, negative for charges
    long long balance_after = 0;
    std::string job_id;
    std::string provider;
    std::string model_key;
    std::string workflow_key;
    support::Json metadata = support::Json::object();
    std::string created_at;

    bool operator==(const Transaction&) const = default;
};
using Transactions = std::vector<Transaction>;

// Objects of the list (others skipped), at most MAX_TRANSACTIONS, in order. Idempotent.
Transactions normalize_transactions(const support::Json& list);
support::Json to_json(const Transactions& transactions);

// The record's e-mail, else the remembered e-mail, stripped and lower-cased; "default" without either.
std::string cache_key(const config::ConfigDocument& doc);
// The cached list of the document's cache key; empty when there is none or it is unusable.
Transactions cached_transactions(const config::ConfigDocument& doc);
// Writes the entry of the document's cache key; other accounts' entries stay as they are.
void put_cache_entry(config::ConfigDocument& doc, const Transactions& transactions,
                     const std::string& currency, const std::string& updated_at);

// Without the reservations of finished jobs and the releases of captured ones.
Transactions displayable_transactions(const Transactions& transactions);

struct Page {
    std::size_t offset = 0;  // corrected into range
    std::size_t total = 0;
    std::size_t count = 0;  // rows on this page
    bool has_previous() const { return offset > 0; }
    bool has_next() const { return offset + count < total; }
    std::size_t number() const { return total == 0 ? 0 : offset / PAGE_SIZE + 1; }
    std::size_t pages() const { return total == 0 ? 0 : (total + PAGE_SIZE - 1) / PAGE_SIZE; }
};
Page page_at(std::size_t total, std::size_t offset);

// Workflow id -> display name from a workflows manifest (`workflows`, then `local_workflows`; a later
// id wins). Empty on any failure.
using WorkflowNames = std::map<std::string, std::string>;
WorkflowNames read_workflow_names(const std::filesystem::path& manifest);
// The bridge folder's manifest, read once per process on first use (any thread).
const WorkflowNames& workflow_names();

// Underscores, hyphens and slashes as blanks, blanks collapsed, each word capitalised the way
// Python's str.title() does (model_x-1.1 -> Model X 1.1, abc4d -> Abc4D).
std::string readable_slug(std::string_view text);
std::string application_name(const support::Json& metadata);
std::string model_name(const Transaction& transaction, const WorkflowNames& names);
std::string label(const Transaction& transaction, const WorkflowNames& names);
// A capture's captured credits (as a charge) when it names them; else the amount.
long long effective_amount(const Transaction& transaction);
std::string detail_text(const Transaction& transaction);
// created_at in the given zone as "YYYY-MM-DD HH:MM"; "Unknown time" when empty; unchanged when it
// is no date. A time without an offset is UTC.
std::string time_text(const std::string& created_at, const QTimeZone& zone);

// The CSV export: the file name part of a cache key, the proposed file name, and the file's bytes
// (UTF-8 with a byte-order mark, CRLF rows). A cell a spreadsheet would run as a formula gets a
// leading apostrophe; our own signed amounts ("-2,50€") stay as they are.
std::string csv_name_part(const std::string& cache_key);
std::string csv_file_name(const std::string& cache_key, const QDate& today);
std::string csv_text(const Transactions& rows, const std::string& currency, const WorkflowNames& names,
                     const QTimeZone& zone);
// Written whole: a failed write leaves no partial file and an existing one untouched. Throws
// std::system_error on failure.
void write_csv(const std::filesystem::path& path, const std::string& bytes);

}  // namespace orvenmark::credit_history
