#pragma once
// A card's click payload turned into the article the Spotlight page shows for it: the fields of
// the post and a Markdown body written from one of four templates (news, training, artist, mix).
#include "manager/spotlight/spotlight_api.h"

#include <string>

namespace orvenmark::spotlight_post {

using support::Json;

// "news", "training", "artist" or "spotlight_mix" for a section text without a template kind.
std::string template_kind_for_section(const std::string& section);

// The current UTC time as YYYY-MM-DDTHH:MM:SS.ffffff+00:00.
std::string utc_now_iso();

// Without side effects beyond reading the clock when the payload names no time. A payload that is
// not an object reads as an empty one. The body is Markdown made from payload text as it stands:
// the article view renders it without HTML and without loading resources.
spotlight_api::SpotlightEditorialPost build_mock_post(const Json& payload);

}  // namespace orvenmark::spotlight_post
