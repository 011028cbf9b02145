/*
 * Builds a preview post from a loose JSON payload, filling gaps with defaults so that an
 * incomplete payload still gives a complete article. build_mock_post reads the fields, settles the
 * image order and the template kind, writes Markdown sections for that kind, and copies the
 * results into the post. The helpers above it turn missing or mistyped members into plain
 * fallbacks. Apart from the current time, used when no date is given, the result depends on the
 * payload alone.
 */
#include "manager/spotlight/spotlight_post.h"

#include "manager/spotlight/spotlight_values.h"
#include "support/number_text.h"
#include "support/text.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

namespace orvenmark::spotlight_post {

namespace sv = spotlight_values;

namespace {

std::string or_default(std::string value, const char* fallback) {
    return value.empty() ? std::string(fallback) : value;
}

// A number or a text holding one; nothing otherwise.
std::optional<double> as_number(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number()) return value->get<double>();
    if (!value->is_string()) return std::nullopt;
    const std::optional<double> parsed = support::parse_number(value->get_ref<const std::string&>());
    // Text that parses to infinity or NaN counts as no number, so it cannot reach the credits
    // arithmetic.
    if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
    return parsed;
}

std::string one_decimal(double value) {
    return support::fixed_decimals(value, 1);
}

// The pointer refers into the object, so it holds only while that object lives unchanged. Null
// stands for both a missing key and a value that is not an object.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string or_na(const std::string& value) {
    return value.empty() ? std::string("n/a") : value;
}

}  // namespace

std::string template_kind_for_section(const std::string& section) {
    const std::string s = text::lower(section);
    // The order decides when several words match: "Artist Training" gives artist and "Training
    // News" gives training.
    if (text::contains(s, "artist")) return "artist";
    if (text::contains(s, "train")) return "training";
    if (text::contains(s, "news")) return "news";
    return "spotlight_mix";
}

std::string utc_now_iso() {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Qt keeps milliseconds only; the microsecond field carries them with three zeros.
    const QString text = now.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) +
                         QStringLiteral(".%1").arg(now.time().msec(), 3, 10, QLatin1Char('0')) +
                         QStringLiteral("000+00:00");
    return text.toStdString();
}

spotlight_api::SpotlightEditorialPost build_mock_post(const Json& input) {
    // Anything but an object becomes an empty object, so the code below needs no further check and
    // produces a post made of defaults.
    const Json payload = input.is_object() ? input : Json::object();
    auto text_of = [&](const char* key) { return sv::member_text(payload, key); };

    const std::string title = or_default(text_of("title"), "Untitled");
    const std::string subtitle = text_of("subtitle");
    const std::string section = or_default(text_of("section"), "Spotlight");
    const std::string chip_left = text_of("chip_left");
    const std::string chip_right = text_of("chip_right");

    std::vector<std::string> images;
    if (const Json* list = member(payload, "image_urls"); list && list->is_array()) {
        for (const Json& entry : *list) {
            std::string url = sv::as_text(entry);
            if (!url.empty()) images.push_back(std::move(url));
        }
    }
    std::string hero;
    const std::string clicked = text_of("__clicked_image_url");
    if (!clicked.empty()) {
        hero = clicked;
        // The clicked image becomes the hero and moves to the front, and repeats are dropped: a,
        // b, c with b clicked gives b, a, c. It is added even if the list did not hold it. Without
        // a click, the list keeps its order and its repeats.
        std::vector<std::string> ordered{clicked};
        for (const std::string& url : images)
            if (std::find(ordered.begin(), ordered.end(), url) == ordered.end()) ordered.push_back(url);
        images = std::move(ordered);
    } else {
        hero = text_of("image_url");
    }

    std::string kind = text::lower(text_of("template_kind"));
    // A kind given in the payload is taken as it is, in lower case. An unknown one gets the mix
    // layout below, yet post.kind still carries it.
    if (kind.empty()) kind = template_kind_for_section(section);

    const long long likes = sv::member_int(payload, "likes", 0);
    double credits = as_number(member(payload, "credits_earned_by_post")).value_or(0.0);
    // Without positive credits, a tenth of the likes stands in, rounded to one decimal: 123 likes
    // give 12.3. An explicit 0 is replaced in the same way.
    if (credits <= 0 && likes > 0) credits = std::round(static_cast<double>(likes) * 0.1 * 10.0) / 10.0;

    const std::string video = text_of("video_url");
    const std::string input_video = text_of("input_video_url");
    const std::string software = or_na(text_of("software"));
    const std::string workflow = or_na(text_of("workflow"));
    const std::string prompt = or_na(text_of("prompt"));
    const std::string author = or_default(text_of("author_name"), "Spotlight Team");
    const std::string body = or_default(text_of("body"), "No content added yet.");
    const std::string bio = or_default(text_of("artist_bio"), "No bio available.");
    const long long priority = sv::member_int(payload, "priority", 0);

    // The two spaces at the end of a line are Markdown's forced line break; without them section,
    // tags and author would run together in one paragraph.
    std::vector<std::string> lines{"## " + title,
                                   "",
                                   "*Section:* **" + section + "**  ",
                                   "*Tags:* `" + chip_left + "` `" + chip_right + "`  ",
                                   (kind == "artist" ? "*Artist:* " : "*Author:* ") + author,
                                   ""};
    bool first_section = true;
    // Puts a blank line before each heading except the first, since the header block above already
    // ends with one. The blank line after the heading separates it from its content.
    auto add_section = [&](const std::string& heading, const std::vector<std::string>& content) {
        if (!first_section) lines.emplace_back();
        first_section = false;
        lines.push_back(heading);
        lines.emplace_back();
        lines.insert(lines.end(), content.begin(), content.end());
    };
    const std::vector<std::string> workflow_lines{"- Software: " + software, "- Workflow: " + workflow,
                                                  "- Prompt: " + prompt};
    // Each branch chooses the sections and their order; the workflow lines are shared by all of
    // them. Only the artist layout shows the bio and the credits, and only the mix layout shows
    // the priority.
    if (kind == "news") {
        add_section("### News Summary", {body});
        add_section("### Media", {"- Image: " + or_na(hero), "- Video: " + or_na(video)});
        add_section("### Workflow Context", workflow_lines);
    } else if (kind == "training") {
        add_section("### Training Focus", {body});
        add_section("### Video Lesson",
                    {"- Training video: " + or_na(video), "- Input reference: " + or_na(input_video)});
        add_section("### Setup", workflow_lines);
    } else if (kind == "artist") {
        add_section("### Artist Profile",
                    {"- Name: " + author, "- Bio: " + bio, "- Likes: " + std::to_string(likes),
                     "- Credits earned by this post: " + one_decimal(credits)});
        add_section("### A/B Compare",
                    {"- Input video: " + or_na(input_video), "- Output video: " + or_na(video)});
        add_section("### Workflow Metadata", workflow_lines);
        add_section("### Breakdown", {body});
    } else {
        add_section("### Spotlight Mix", {body});
        add_section("### Priority Placement",
                    {"- Slot: " + std::to_string(priority) + " / 8", "- Likes: " + std::to_string(likes)});
        add_section("### Workflow Context", workflow_lines);
    }
    std::string markdown;
    for (const std::string& line : lines) markdown += line + "\n";

    spotlight_api::SpotlightEditorialPost post;
    post.id = text_of("id");
    // The id comes from the title alone, so posts without an id that share a title also share an
    // id. The mask clears the top bit of the hash.
    if (post.id.empty()) {
        // Stable within a run, which is all a preview id needs; kept non-negative.
        const auto hash = std::hash<std::string>{}(title)&0x7fffffffffffffffULL;
        post.id = "mock-" + std::to_string(hash);
    }
    post.kind = kind;
    post.title = title;
    post.subtitle = subtitle.empty() ? std::string("Spotlight article preview") : subtitle;
    post.body_md = markdown;
    post.hero_image_url = hero;
    // The plain field is used here, so a post without a video gets an empty link and not the "n/a"
    // written into the text.
    post.cta_url = video;
    post.published_at = text_of("published_at");
    // The creation date stands in for a missing publishing date, and the current time for both, so
    // the field is filled in every case.
    if (post.published_at.empty()) post.published_at = text_of("created_at");
    if (post.published_at.empty()) post.published_at = utc_now_iso();
    post.order_hint = priority;
    post.raw = payload;
    // The raw payload gets the cleaned and reordered list, so readers of raw see the clicked image
    // first as well. The key is set even when the payload had no images.
    post.raw["image_urls"] = images;
    return post;
}

}  // namespace orvenmark::spotlight_post
