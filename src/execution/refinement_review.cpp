/*
 * Turns the facts of a skill run into one prompt for a reviewing model and turns the model's reply
 * back into typed suggestions. An observation set, default or configured, goes into the review
 * input, from which the prompt is assembled section by section. The reply is searched for a JSON
 * object, whose contents are normalised from several accepted shapes into one structure. The stub
 * answer is written in one of those shapes, so it can take the same parsing path as a real reply.
 * No state is kept between calls.
 */
#include "execution/refinement_review.hpp"

#include <algorithm>

#include "common/files.hpp"
#include "common/text.hpp"
#include "execution/refinement_settings.hpp"

namespace kav::execution {
namespace {

// Two of these limits are repeated as plain text and must be changed together with it: the tool
// call heading says "up to 20", and the built-in instructions ask for titles of at most 120
// characters.
constexpr size_t PROMPT_CHARS = 3000, NOTES_CHARS = 6000, OUTPUT_CHARS = 8000, TOOL_CALLS = 20, TITLE_CHARS = 120;

// Null becomes empty text, so callers can treat missing and empty alike. Other non-strings become
// their JSON text, so a number 5 reads "5".
std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : dump_line(v);
}

std::string cut(const Json& v, size_t chars) {
  return cp_slice(text_of(v), 0, chars);
}

std::string default_title(const std::string& body) {
  const std::string t = cp_slice(body, 0, TITLE_CHARS);
  // The blank check looks only at the cut piece: a body that starts with 120 spaces gets the
  // fallback title even if words follow. Otherwise the piece is returned unstripped.
  return strip(t).empty() ? "Refinement suggestion" : t;
}

std::string enhancement_type(const Json& v) {
  const std::string t = text_of(v);
  // The match is exact, so "Bug" with a capital becomes "feature", as does a missing type.
  return t == "feature" || t == "bug" || t == "skill" || t == "security" ? t : "feature";
}

Json object_or_empty(const Json& v) {
  return v.is_object() ? v : Json::object();
}

// The suggestions one parsed object yields, in any of the three shapes answers come in.
std::vector<ParsedSuggestion> suggestions_of(const Json& answer) {
  std::vector<ParsedSuggestion> out;
  const Json list = answer.value("suggestions", Json());
  // The first element alone decides how the whole list is read; later elements that are not
  // objects are skipped.
  if (list.is_array() && !list.empty() && list[0].is_object()) {
    // This is the nested shape that the built-in instructions ask for. It is tested before "type",
    // so an element carrying both keys is read as nested.
    if (list[0].contains("category") || list[0].contains("enhancements")) {
      for (const auto& s : list) {
        if (!s.is_object()) continue;
        ParsedSuggestion p{.category = text_of(s.value("category", Json("completeness"))),
                           .body = text_of(s.value("body", Json()))};
        // The default given to value() covers only an absent key; an explicit null or empty
        // category arrives here as empty text.
        if (p.category.empty()) p.category = "completeness";
        for (const auto& e : s.value("enhancements", Json::array())) {
          if (!e.is_object()) continue;
          ParsedEnhancement x{.type = enhancement_type(e.value("type", Json())),
                              .title = text_of(e.value("title", Json())),
                              .body = text_of(e.value("body", Json())),
                              .data = object_or_empty(e.value("data", Json()))};
          // Gaps are filled from the suggestion's body, not from the enhancement's own: an
          // enhancement with a body but no title is titled after its parent.
          if (x.title.empty()) x.title = default_title(p.body);
          if (x.body.empty()) x.body = p.body;
          p.enhancements.push_back(std::move(x));
        }
        // Ensures that a suggestion never leaves without an enhancement, even if its list held
        // nothing but non-objects.
        if (p.enhancements.empty())
          p.enhancements.push_back({.type = "feature", .title = default_title(p.body), .body = p.body});
        out.push_back(std::move(p));
      }
      return out;
    }
    // In the flat shape the element is suggestion and enhancement at once, so both get the same
    // body. The title is derived from that body; a "title" key in the element is not read.
    if (list[0].contains("type")) {
      for (const auto& s : list) {
        if (!s.is_object()) continue;
        const std::string body = text_of(s.value("body", Json()));
        out.push_back({.category = "completeness",
                       .body = body,
                       .enhancements = {{.type = enhancement_type(s.value("type", Json())),
                                         .title = default_title(body),
                                         .body = body,
                                         .data = object_or_empty(s.value("data", Json()))}}});
      }
      return out;
    }
  }
  // Reached when "suggestions" is absent, empty or in neither shape above.
  const Json items = answer.value("items", Json());
  if (items.is_array())
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      std::string body;
      // The first non-empty key wins and the rest are ignored. The fix and the skill edit are then
      // appended as paragraphs: "Slow" with the fix "Cache it" becomes "Slow", a blank line and
      // "Fix: Cache it".
      for (auto key : {"body", "text", "description"})
        if (body.empty()) body = text_of(item.value(key, Json()));
      if (auto fix = text_of(item.value("suggested_fix", Json())); !fix.empty()) body += "\n\nFix: " + fix;
      if (auto edit = text_of(item.value("suggested_skill_edit", Json())); !edit.empty())
        body += "\n\nSkill edit: " + edit;
      std::string category = text_of(item.value("category", Json()));
      out.push_back({.category = category.empty() ? "completeness" : category,
                     .body = body,
                     .enhancements = {{.type = "skill", .title = default_title(body), .body = body}}});
    }
  return out;
}

// The first fenced block's content (the fence may be tagged json).
std::optional<std::string> fenced_block(std::string_view text) {
  const size_t open = text.find("```");
  if (open == std::string_view::npos) return std::nullopt;
  size_t start = open + 3;
  // Only the lower-case tag "json" is skipped. Any other tag stays in the content, which then
  // fails to parse as JSON, and the caller moves on to its next candidate.
  if (text.substr(start, 4) == "json") start += 4;
  // The next fence mark ends the block wherever it stands, so one inside a JSON string cuts the
  // content short.
  const size_t close = text.find("```", start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, close - start));
}

void observation_lines(std::vector<std::string>& lines, const ObservationSet& set) {
  lines.emplace_back("");
  if (set.defaults) {
    lines.push_back("## Active Observations (using defaults — " + std::to_string(set.active.size()) + " observations)");
    lines.emplace_back("No custom settings configured for this project; evaluating full default set.");
  } else {
    lines.push_back("## Active Observations (" + std::to_string(set.active.size()) + " enabled, " +
                    std::to_string(set.skipped.size()) + " disabled)");
    lines.emplace_back("Only evaluate the ENABLED observations listed below. Skip any observation marked DISABLED.");
  }
  // A vector with a linear search keeps categories in order of first appearance, which a set would
  // lose. Observations in the order A, B, A are thus printed as both of A, then B.
  std::vector<std::string> order;
  for (const auto& o : set.active)
    if (std::find(order.begin(), order.end(), text_of(o["category"])) == order.end())
      order.push_back(text_of(o["category"]));
  for (const auto& category : order) {
    lines.emplace_back("");
    lines.push_back("**" + category + "** (ENABLED):");
    for (const auto& o : set.active)
      if (text_of(o["category"]) == category) lines.push_back("  - [" + text_of(o["type"]) + "] " + text_of(o["name"]));
  }
  if (!set.skipped.empty()) {
    lines.emplace_back("");
    lines.emplace_back("**DISABLED — do not evaluate these:**");
    for (const auto& o : set.skipped)
      lines.push_back("  - [" + text_of(o["type"]) + "] " + text_of(o["name"]) + " (" + text_of(o["category"]) + ")");
  }
}

}  // namespace

ObservationSet default_observation_set() {
  ObservationSet set;
  // The source key is category_name, but observation_lines reads "category". Both set builders
  // must write all three keys, since they are read there without a check.
  for (const auto& o : default_observations())
    set.active.push_back(Json{{"name", o["name"]}, {"type", o["type"]}, {"category", o["category_name"]}});
  return set;
}

ObservationSet observation_set(const Json& categories, const Json& observations) {
  // The categories only decide whether the project counts as configured. Without any, the
  // observations argument is ignored and the defaults apply.
  if (!categories.is_array() || categories.empty()) return default_observation_set();
  ObservationSet set;
  set.defaults = false;
  if (observations.is_array())
    for (const auto& o : observations) {
      Json entry{{"name", o.value("name", Json(""))},
                 {"type", o.value("type", Json(""))},
                 {"category", o.value("category_name", Json(""))}};
      (truthy(o.value("enabled", Json(true))) ? set.active : set.skipped).push_back(std::move(entry));
    }
  return set;
}

std::string builtin_reviewer_instructions() {
  // The shape described here is the nested one in suggestions_of, and the four types are those
  // that enhancement_type accepts, so a change to either needs the matching change there. The
  // categories are not checked when the answer is parsed.
  return R"(You are a structured code and execution quality reviewer. Analyse the provided execution trace and identify concrete improvements.

Respond with exactly one JSON object and no text before or after it:
{
  "quality_score": <integer 0-100 or null>,
  "suggestions": [
    {
      "category": "correctness" | "efficiency" | "completeness" | "UX" | "skill_health" | "learned_lesson",
      "body": "<summary of the observation in one to three sentences>",
      "enhancements": [
        {
          "type": "feature" | "bug" | "skill" | "security",
          "title": "<standalone title, at most 120 characters>",
          "body": "<the full description, as it should read in an intake entry>",
          "data": { <the known fields of this type only> }
        }
      ]
    }
  ]
}

Fields of "data" by enhancement type:
- feature: "priority" (low, medium, high), "acceptance_criteria", "affected_area"
- bug: "severity" (low, medium, high), "steps_to_reproduce", "expected", "actual", "component"
- skill: "skill_name", "current_behavior", "suggested_improvement"
- security: "severity" (low, medium, high), "recommended_fix", "endpoint", "owasp_category"

Rules:
- Every suggestion has at least one enhancement; most have exactly one. Split a suggestion only into clearly distinct items of different types.
- Give only the known data fields listed above.
- When you find nothing to improve, answer with an empty "suggestions" list.)";
}

std::string build_review_prompt(const ReviewInput& in) {
  // A missing or null figure reads "unknown", while a real zero is still printed as 0.
  auto figure = [](const Json& v) { return v.is_null() ? std::string("unknown") : text_of(v); };
  std::vector<std::string> lines{in.instructions,
                                 "",
                                 "## Execution Context",
                                 "project_name: " + in.project,
                                 "skill_name: " + in.skill,
                                 "duration_seconds: " + figure(in.context.value("duration_seconds", Json())),
                                 "tokens_total: " + figure(in.context.value("tokens_total", Json()))};
  observation_lines(lines, in.observations);
  auto section = [&](const std::string& title, const std::string& body) {
    // An empty body drops the heading too, so the prompt has no bare section titles.
    if (body.empty()) return;
    lines.emplace_back("");
    lines.push_back(title);
    lines.push_back(body);
  };
  section("## Initial Prompt (truncated)", cut(in.context.value("prompt", Json()), PROMPT_CHARS));
  section("## Execution Notes (truncated)", cut(in.context.value("notes", Json()), NOTES_CHARS));
  section("## Execution Output (truncated)", cut(in.context.value("output", Json()), OUTPUT_CHARS));
  const Json calls = in.context.value("tool_calls", Json());
  if (calls.is_array() && !calls.empty()) {
    Json first = Json::array();
    // Keeps the earliest calls: of 25, those at index 0 to 19 are sent.
    for (size_t i = 0; i < calls.size() && i < TOOL_CALLS; ++i) first.push_back(calls[i]);
    section("## Tool Calls (up to 20)", dump_pretty(first));
  }
  // Unlike the prompt, notes and output, the definition goes in at full length.
  if (in.skill_definition) section("## SKILL.md Content", *in.skill_definition);
  lines.emplace_back("");
  lines.emplace_back("Respond with the JSON object only.");
  return join(lines, "\n");
}

ParsedReview parse_review_answer(std::string_view text) {
  const std::string trimmed = strip(text);
  // Candidates run from strictest to loosest: the whole text, the first fenced block, then the
  // span from the first "{" to the last "}". The last one rescues an object with prose around it,
  // such as "Here it is: {...} Done."
  std::vector<std::string> candidates;
  if (trimmed.starts_with("{")) candidates.push_back(trimmed);
  if (auto block = fenced_block(trimmed)) candidates.push_back(*block);
  const size_t first = trimmed.find('{'), last = trimmed.rfind('}');
  if (first != std::string::npos && last != std::string::npos && last > first)
    candidates.push_back(trimmed.substr(first, last - first + 1));
  for (const auto& c : candidates) {
    auto parsed = parse_json(c);
    if (!parsed || !parsed->is_object()) continue;
    auto suggestions = suggestions_of(*parsed);
    // An object that yields no suggestions is passed over along with its score, so an empty list
    // and unreadable text both end in the default ParsedReview.
    if (suggestions.empty()) continue;
    ParsedReview out;
    // A score that is not a number, null included, leaves quality_score at its initial value.
    if (const Json score = parsed->value("quality_score", Json()); score.is_number()) out.quality_score = score;
    out.suggestions = std::move(suggestions);
    return out;
  }
  return {};
}

// Uses the flat shape, since its element has "type" but no "category". Parsed, it gives one
// "completeness" suggestion holding one "skill" enhancement, and no score.
std::string stub_answer(const std::string& skill) {
  return dump_line(
      Json{{"quality_score", nullptr},
           {"suggestions",
            {{{"type", "skill"},
              {"body", "Refinement stub for skill '" + skill + "' — provider unavailable or skill not deployed."},
              {"data", Json::object()}}}}});
}

// Lists candidates without checking that they exist. For project "/p" and skill "lint" the first
// is "/p/skills/orchestrate-execution/lint/SKILL.md" and the last
// "/p/.claude/skills/lint/SKILL.md". An empty list means that the project path was empty or the
// name was refused.
std::vector<std::string> skill_definition_paths(const std::string& project_path, const std::string& skill) {
  // The name becomes a folder: anything that could climb out is refused.
  if (project_path.empty() || !is_safe_path_component(skill) || skill.find("..") != std::string::npos ||
      skill.find('\\') != std::string::npos)
    return {};
  std::vector<std::string> out;
  for (auto category : {"orchestrate-execution", "orchestrate-planning", "orchestrate-design",
                        "orchestrate-infrastructure", "orchestrate-security"})
    out.push_back(project_path + "/skills/" + category + "/" + skill + "/SKILL.md");
  out.push_back(project_path + "/.claude/skills/" + skill + "/SKILL.md");
  return out;
}

}  // namespace kav::execution
