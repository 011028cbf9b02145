// The account backend's replies as the Manager reads them: sign-in and error replies, balance
// amounts and currencies, the credit history (normalised, cached, labelled) and its CSV export. A
// CSV cell a spreadsheet would run as a formula is always neutralised, but for our own amounts.
#include "fuzz_kit.h"

#include "manager/account/account.h"
#include "manager/account/cloud_balance.h"
#include "manager/account/credit_history.h"
#include "support/json_io.h"
#include "support/json_text.h"

#include <QTimeZone>

#include <set>

using namespace orvenmark;
using support::Json;

namespace {

// The cells of a CSV text as the export writes it: comma separated, CRLF rows, quoted cells with
// doubled quotes.
std::vector<std::string> csv_cells(std::string_view text) {
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell.push_back('"');
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell.push_back(c);
            }
        } else if (c == '"' && cell.empty()) {
            quoted = true;
        } else if (c == ',' || c == '\n') {
            cells.push_back(cell);
            cell.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        } else {
            cell.push_back(c);
        }
    }
    if (!cell.empty()) cells.push_back(cell);
    return cells;
}

void amounts_of(const Json& value, int depth) {
    if (depth > 8) return;
    if (const auto cents = cloud_balance::coerce_cents(value)) {
        (void)cloud_balance::money_text(*cents, "EUR");
        (void)cloud_balance::signed_money_text(*cents, "USD");
    }
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            (void)cloud_balance::normalize_currency(key);
            amounts_of(member, depth + 1);
        }
    } else if (value.is_array()) {
        for (const Json& item : value) amounts_of(item, depth + 1);
    }
}

void history(const Json& list, const std::string& currency) {
    const auto rows = credit_history::normalize_transactions(list);
    FUZZ_CHECK(rows.size() <= credit_history::MAX_TRANSACTIONS);
    // Normalising is idempotent, also through the cached form.
    FUZZ_CHECK(credit_history::normalize_transactions(credit_history::to_json(rows)) == rows);
    config::ConfigDocument doc = Json::object();
    credit_history::put_cache_entry(doc, rows, currency, "2026-01-01T00:00:00Z");
    (void)credit_history::cached_transactions(doc);
    const auto shown = credit_history::displayable_transactions(rows);
    const credit_history::WorkflowNames names;
    std::set<std::string> own_amounts;
    for (const auto& row : shown) {
        (void)credit_history::label(row, names);
        (void)credit_history::detail_text(row);
        own_amounts.insert(cloud_balance::signed_money_text(credit_history::effective_amount(row), currency));
        own_amounts.insert(cloud_balance::signed_money_text(row.amount, currency));
        own_amounts.insert(cloud_balance::money_text(row.balance_after, currency));
    }
    const std::string csv = credit_history::csv_text(shown, currency, names, QTimeZone::utc());
    FUZZ_CHECK(csv.rfind("\xEF\xBB\xBF", 0) == 0);
    for (const std::string& cell : csv_cells(std::string_view(csv).substr(3))) {
        if (cell.empty()) continue;
        const char first = cell.front();
        const bool formula =
            first == '=' || first == '+' || first == '-' || first == '@' || first == '\t' || first == '\r';
        if (formula) FUZZ_CHECK(own_amounts.count(cell) == 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    support::HttpResponse response;
    response.status = 200 + (data[0] % 4) * 100;  // 200, 300, 400, 500
    response.body = body;
    // Its callers turn what it throws into the page's message.
    try {
        (void)account::parse_backend_reply(response);
    } catch (const std::exception&) {
    }
    (void)account::extract_auth_error_message(body);
    (void)account::shown_reply(body);
    (void)cloud_balance::checkout_error_message(response.status, body);
    const auto document = support::parse_json_text(body, support::JsonTop::Any);
    if (!document) return 0;
    amounts_of(*document, 0);
    const std::string currency =
        document->is_object()
            ? cloud_balance::normalize_currency(json_text::member_text(*document, "currency"))
            : std::string("EUR");
    if (document->is_array()) history(*document, currency);
    if (document->is_object()) {
        if (const auto list = document->find("transactions"); list != document->end())
            history(*list, currency);
    }
    return 0;
}
