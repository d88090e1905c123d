// Documents: reading, writing and versioning them, their checklists, update
// signals and structures, bindings, and the budgeted document context.
#include <filesystem>

#include "cli/output.hpp"
#include "common/crypto.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "planning/cli/handlers.hpp"

namespace kav::planning::commands {
namespace {

using cli::_err;
using cli::_out;

// "/api/projects/{p}/custom-docs/{id}" with the project percent-encoded.
std::string doc_path(const Args& args, const std::string& id_option = "doc_id") {
  // The option name is a parameter because the managed-doc patch and the delete command call it
  // "id" while the others call it "doc_id". Project "a b" with doc_id 7 gives
  // "/api/projects/a%20b/custom-docs/7".
  return "/api/projects/" + seg(args.value("project")) + "/custom-docs/" + args.value(id_option);
}
std::string category_path(const Args& args) {
  return "/api/projects/" + seg(args.value("project")) + "/custom-doc-categories/" + args.value("category_id");
}

// Shared by fetch_doc and checked_versions, so a missing document reads the same whichever route
// noticed it.
std::string not_found_for(const Args& args, const std::string& id) {
  return "custom doc " + id + " not found for project '" + args.value("project") + "'";
}

// The document from the project route, or exit with the not-found message.
Json fetch_doc(const Args& args, const std::string& id_option) {
  auto r = planning_call({.path = doc_path(args, id_option)});
  // Only a 404 gets the not-found wording; other refusals go through refusal_text. _err has to end
  // the command here, because the next line dereferences r without another check.
  if (!r) _err(r.error().status == 404 ? not_found_for(args, args.value(id_option)) : refusal_text(r.error()));
  return *r;
}

// The bare version list, which also tells whether the document is in the project.
Json checked_versions(const Args& args) {
  const std::string id = args.value("doc_id");
  // This route takes the project as a query value instead of a path segment. Callers that need
  // nothing but the membership check call this function and drop the list.
  auto r =
      planning_call({.path = "/custom-docs/" + seg(id) + "/versions", .query = {{"project", args.value("project")}}});
  if (!r) _err(r.error().status == 404 ? not_found_for(args, id) : refusal_text(r.error()));
  return member_or(*r, "versions", Json::array());
}

// The budgets as query values; absent ones leave the service's defaults.
QueryParams budget_query(const Args& args) {
  // All three pairs are listed each time; a budget that was not given is an absent value, not a
  // zero.
  return {{"project", args.value("project")},
          {"total_budget", opt_int_text(args, "total_budget")},
          {"per_doc_budget", opt_int_text(args, "per_doc_budget")}};
}

// PATCHes one field of a document or category and prints {"ok", id_key, field: the reply's value}.
void patch_one(const std::string& path, const char* id_key, const std::string& id, const char* field,
               const Json& value) {
  // The field name is used twice, as the single key of the body and as the key read back from the
  // reply, so a caller has to pass the service's own spelling.
  Json reply = data_or_exit(planning_call({.method = "PATCH", .path = path, .body = Json{{field, value}}}));
  // The reply's value is preferred to the one sent, so if the service stores another form, that
  // form is shown. The id arrives as text and is printed as a number.
  _out(Json{{"ok", true}, {id_key, std::stoll(id)}, {field, member_or(reply, field, value)}});
}

// The printed id is a Json and not a string because milestone ids are printed as numbers while
// epic ids are printed as text. The doc_id option has to be present, since it is dereferenced
// unchecked.
void bind_doc(const Args& args, const std::string& path, const char* id_key, const Json& id) {
  Json reply = data_or_exit(
      planning_call({.method = "POST",
                     .path = path,
                     .body = Json{{"project_name", args.value("project")}, {"doc_id", *args.integer("doc_id")}}}));
  _out(Json{{"ok", true},
            {"action", member_or(reply, "action", nullptr)},
            {"doc_count", member_or(reply, "doc_count", nullptr)},
            {id_key, id},
            {"doc_id", *args.integer("doc_id")}});
}

// The request names the skill category but no on or off state, so the same call serves both
// directions. The printed "action", taken from the reply, is what tells the caller which one
// happened; it is null when the reply has none.
void toggle_skill_category(const Args& args, const std::string& path, const char* id_key, const std::string& id) {
  const std::string skill = args.value("skill_category");
  Json reply = data_or_exit(planning_call({.method = "POST", .path = path, .body = Json{{"skill_category", skill}}}));
  _out(Json{{"ok", true},
            {"action", member_or(reply, "action", nullptr)},
            {id_key, std::stoll(id)},
            {"skill_category", skill}});
}

// The media type of an image file, by its name; image/png when it cannot be told.
std::string image_media_type(const std::filesystem::path& file) {
  // Keys are lower case and include the dot, to match what extension() returns once it is lowered:
  // "photo.JPG" gives ".jpg" and so image/jpeg. A new entry has to keep that form or it will not
  // be found.
  static const std::pair<const char*, const char*> TYPES[] = {
      {".png", "image/png"},     {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".svg", "image/svg+xml"}, {".webp", "image/webp"}, {".bmp", "image/bmp"},   {".ico", "image/vnd.microsoft.icon"},
      {".tif", "image/tiff"},    {".tiff", "image/tiff"}, {".avif", "image/avif"}};
  const std::string ext = ascii_lower(file.extension().string());
  for (const auto& [e, type] : TYPES)
    if (ext == e) return type;
  return "image/png";
}

// The content a writing command sends: the file (bytes as a data URI for
// images, else UTF-8 text) when given, else --content; nullopt when neither.
std::optional<std::string> content_of(const Args& args, bool image) {
  // A file name wins over --content when both are given, and an empty file name counts as not
  // given. An empty file still counts as content, while an empty --content does not.
  const auto file = args.str("content_file");
  if (file && !file->empty()) {
    // With the error_code overload a path that cannot be examined yields false instead of an
    // exception, so it ends in the message below.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*file, ec)) _err("cannot read --content-file: no such file: " + *file);
    auto bytes = read_file(*file);
    if (!bytes) _err("cannot read --content-file: " + *file);
    // This is the form cmd_save_custom_doc_image takes apart again: a file "a.png" becomes
    // "data:image/png;base64," followed by the encoded bytes.
    if (image) return "data:" + image_media_type(*file) + ";base64," + base64_encode(*bytes);
    // The text travels inside a JSON body, and JSON is exchanged as UTF-8, so other encodings are
    // refused here with the file's name in the message.
    if (!is_valid_utf8(*bytes)) _err("cannot read --content-file: " + *file + " is not UTF-8 text");
    return *bytes;
  }
  // Inline content is sent as typed, also for images. An image given this way must already be a
  // data: URI, or cmd_save_custom_doc_image will refuse to decode it later.
  const auto content = args.str("content");
  if (content && !content->empty()) return *content;
  return std::nullopt;
}

// Base64 as stored in data URIs: characters outside the alphabet are skipped
// and padding may be missing.
std::optional<std::string> decode_base64_loose(std::string_view text) {
  // The '=' signs are dropped along with line breaks and spaces, so padded and unpadded input look
  // alike to the decoder: "TQ==" and "TQ" both arrive as "TQ".
  std::string kept;
  for (char c : text)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/') kept += c;
  std::string out;
  if (!base64_decode(kept, out)) return std::nullopt;
  return out;
}

}  // namespace

// ---- document context ----

void cmd_get_milestone_doc_context(const Args& args) {
  const std::string ref = args.value("milestone");
  // Built up front because the lookup and the context request below end with the same message.
  const std::string missing = "milestone not found: '" + ref + "'";
  auto milestone = find_milestone(args.value("project"), ref, true);
  if (!milestone) _err(missing);
  // The option may be any reference find_milestone resolves, but the route is addressed by the
  // milestone's id, hence the lookup first. dump() turns the numeric id 12 into the text "12".
  auto r =
      planning_call({.path = "/milestones/" + (*milestone)["id"].dump() + "/doc-context", .query = budget_query(args)});
  if (!r) _err(missing);
  _out(*r);
}

void cmd_get_epic_doc_context(const Args& args) {
  const std::string epic = args.value("epic_id");
  // Unlike a milestone, the epic is not looked up first: its id goes into the path as given,
  // percent-encoded, and a refused request is what reveals an unknown epic.
  auto r = planning_call({.path = "/epics/" + seg(epic) + "/doc-context", .query = budget_query(args)});
  if (!r) _err("epic not found: '" + epic + "'");
  _out(*r);
}

// ---- bindings ----

void cmd_bind_wip_milestone_doc(const Args& args) {
  // Read as an integer so that it is printed as a number; the option must be present, as it is
  // dereferenced directly.
  const int64_t id = *args.integer("wip_milestone_id");
  bind_doc(args, "/wip-milestones/" + std::to_string(id) + "/docs", "wip_milestone_id", id);
}

void cmd_bind_milestone_doc(const Args& args) {
  const int64_t id = *args.integer("milestone_id");
  bind_doc(args, "/milestones/" + std::to_string(id) + "/docs", "milestone_id", id);
}

void cmd_bind_epic_doc(const Args& args) {
  // Kept as text for both the path and the printed result, so the output shows the epic id exactly
  // as it was typed.
  const std::string epic = args.value("epic_id");
  bind_doc(args, "/epics/" + seg(epic) + "/docs", "epic_id", epic);
}

// ---- update signals, structures and checklists ----

void cmd_set_doc_update_signal(const Args& args) {
  const auto signal = args.str("signal");
  // Only a missing option is refused. An empty --signal is a value like another and is sent on as
  // an empty text.
  if (!signal) _err("--signal is required");
  patch_one(doc_path(args), "doc_id", args.value("doc_id"), "update_signal", *signal);
}

void cmd_set_doc_update_signal_enabled(const Args& args) {
  // The comparison turns the integer into a JSON boolean: --enabled 0 sends false, and 1 or 2
  // sends true.
  patch_one(doc_path(args), "doc_id", args.value("doc_id"), "update_signal_enabled", *args.integer("enabled") != 0);
}

void cmd_set_doc_content_structure(const Args& args) {
  patch_one(doc_path(args), "doc_id", args.value("doc_id"), "content_structure", args.value("structure"));
}

void cmd_set_category_update_signal(const Args& args) {
  patch_one(category_path(args), "category_id", args.value("category_id"), "update_signal", args.value("signal"));
}

void cmd_set_category_content_structure(const Args& args) {
  patch_one(category_path(args), "category_id", args.value("category_id"), "content_structure",
            args.value("structure"));
}

void cmd_toggle_doc_skill_category(const Args& args) {
  toggle_skill_category(args, doc_path(args) + "/skill-categories", "doc_id", args.value("doc_id"));
}

void cmd_toggle_category_skill_category(const Args& args) {
  toggle_skill_category(args, category_path(args) + "/skill-categories", "category_id", args.value("category_id"));
}

void cmd_list_skill_category_docs(const Args& args) {
  // Prints just the "docs" list, or an empty list when the reply lacks it. The two-stage variant
  // below prints its whole reply instead, so the two outputs have different shapes.
  auto r =
      planning_call({.path = "/skill-category-docs",
                     .query = {{"project", args.value("project")}, {"skill_category", args.value("skill_category")}}});
  _out(member_or(data_or_exit(r), "docs", Json::array()));
}

void cmd_list_skill_category_docs_two_stage(const Args& args) {
  _out(data_or_exit(planning_call(
      {.path = "/skill-category-docs-two-stage",
       .query = {{"project", args.value("project")}, {"skill_category", args.value("skill_category")}}})));
}

void cmd_get_doc_content_structure(const Args& args) {
  _out(data_or_exit(planning_call({.path = "/doc-content-structure",
                                   .query = {{"project", args.value("project")}, {"doc_id", args.value("doc_id")}}})));
}

void cmd_get_category_update_signal(const Args& args) {
  _out(data_or_exit(
      planning_call({.path = "/category-update-signal",
                     .query = {{"project", args.value("project")}, {"category_id", args.value("category_id")}}})));
}

void cmd_get_category_content_structure(const Args& args) {
  _out(data_or_exit(
      planning_call({.path = "/category-content-structure",
                     .query = {{"project", args.value("project")}, {"category_id", args.value("category_id")}}})));
}

// ---- documents and categories ----

void cmd_list_custom_docs(const Args& args) {
  const auto type = args.str("doc_type");
  const auto category = args.str("category");
  // Both filters are sent with the request and applied again to the reply, so the printed list
  // matches them even where the service returns more.
  auto r = planning_call(
      {.path = "/custom-docs", .query = {{"project", args.value("project")}, {"type", type}, {"category", category}}});
  Json out = Json::array();
  for (const auto& d : member_or(data_or_exit(r), "custom_docs", Json::array())) {
    // The comparison is exact, case included: "Spec" does not match "spec". An absent or empty
    // option filters nothing.
    if (type && !type->empty() && json_str(d, "doc_type") != *type) continue;
    if (category && !category->empty() && json_str(d, "category") != *category) continue;
    out.push_back(d);
  }
  _out(out);
}

void cmd_list_doc_categories(const Args& args) {
  Json reply =
      data_or_exit(planning_call({.path = "/api/projects/" + seg(args.value("project")) + "/custom-doc-categories"}));
  // This filter is applied here alone; the request above does not carry it, so the whole category
  // list is fetched each time.
  const auto library = args.str("library_category");
  Json out = Json::array();
  // A reply that is not a list is treated as an empty one. The conditional yields a temporary
  // array, which the range-for keeps alive until the loop ends.
  for (const auto& c : reply.is_array() ? reply : Json::array())
    if (!library || library->empty() || json_str(c, "library_category") == *library) out.push_back(c);
  _out(out);
}

void cmd_create_doc_category(const Args& args) {
  _out(data_or_exit(
      planning_call({.method = "POST",
                     .path = "/api/projects/" + seg(args.value("project")) + "/custom-doc-categories",
                     .body = Json{{"name", args.value("name")},
                                  {"library_category", args.str("library_category").value_or("custom")}}})));
}

void cmd_list_managed_docs(const Args& args) {
  // The library category is fixed to "managed", the same value cmd_patch_managed_doc insists on,
  // so the ids listed here are the ones that command is meant for.
  Json reply =
      data_or_exit(planning_call({.path = "/api/projects/" + seg(args.value("project")) + "/custom-docs",
                                  .query = {{"library_category", "managed"}, {"source_skill", args.value("skill")}}}));
  Json out = Json::array();
  // Each row is rebuilt from six named fields, which leaves out the rest, such as the content. A
  // missing field becomes null, so all rows have the same keys.
  for (const auto& d : reply.is_array() ? reply : Json::array())
    out.push_back(Json{{"id", d.value("id", Json(nullptr))},
                       {"name", d.value("name", Json(nullptr))},
                       {"doc_type", d.value("doc_type", Json(nullptr))},
                       {"updated_at", d.value("updated_at", Json(nullptr))},
                       {"content_type", d.value("content_type", Json(nullptr))},
                       {"description", d.value("description", Json(nullptr))}});
  _out(out);
}

void cmd_get_custom_doc(const Args& args) {
  _out(fetch_doc(args, "doc_id"));
}

// Fetches the document, unpacks its data: URI and writes the bytes to --out. All checks on the
// document and the decoding come before the first change on disk, so a document that cannot be
// decoded leaves no directory or file behind.
void cmd_save_custom_doc_image(const Args& args) {
  const std::string id = args.value("doc_id");
  const std::filesystem::path out = args.value("out");
  const Json doc = fetch_doc(args, "doc_id");
  const std::string type = json_str(doc, "content_type");
  if (type != "image") _err("custom doc " + id + " is content_type='" + type + "', not 'image'");
  const std::string content = json_str(doc, "content");
  if (!content.starts_with("data:")) _err("custom doc " + id + " has no data: URI content to decode");
  const auto comma = content.find(',');
  if (comma == std::string::npos) _err("could not decode image content: no ',' after the data: header");
  // What follows the first comma is the payload: for "data:image/png;base64,QUJD" only "QUJD" is
  // decoded, giving the three bytes "ABC". The media type in the header plays no part in how the
  // file is written.
  auto bytes = decode_base64_loose(std::string_view(content).substr(comma + 1));
  if (!bytes) _err("could not decode image content: invalid base64 data");
  // A bare file name such as "logo.png" has no parent path, so there is no directory to create.
  if (out.has_parent_path())
    if (auto e = make_dirs(out.parent_path())) _err("could not create " + out.parent_path().string() + ": " + *e);
  if (auto e = write_file_atomic(out, *bytes)) _err("could not write " + out.string() + ": " + *e);
  _out(Json{{"ok", true}, {"doc_id", std::stoll(id)}, {"out", out.string()}, {"bytes", bytes->size()}});
}

// Looks for a document with the same name and, if given, the same type. One match gets its fields
// patched and a new version, no match creates a document, and several matches end the command
// before anything is written.
void cmd_upsert_custom_doc(const Args& args) {
  const std::string project = args.value("project");
  const std::string name = args.value("name");
  // Empty option values count as absent.
  const auto given = [&](const char* option) -> std::optional<std::string> {
    auto v = args.str(option);
    return v && !v->empty() ? v : std::nullopt;
  };
  // The type decides how a content file is read, as a data URI or as text. It is sent only when a
  // document is created; an update does not send it.
  const std::string content_type = given("content_type").value_or("markdown");
  const auto content = content_of(args, content_type == "image");
  if (!content) _err("--content or --content-file is required");
  const auto doc_type = given("doc_type");

  // Documents are told apart by type and name (trimmed, any case); a project may hold many of one type.
  Json listed = member_or(
      data_or_exit(planning_call({.path = "/custom-docs", .query = {{"project", project}, {"type", doc_type}}})),
      "custom_docs", Json::array());
  std::vector<Json> matches;
  // Trimming and lowering both sides means --name " Design Notes" finds "design notes". Without a
  // --doc-type the name alone decides, across documents of all types.
  const std::string wanted = to_lower(strip(name));
  for (const auto& d : listed)
    if ((!doc_type || json_str(d, "doc_type") == *doc_type) && to_lower(strip(json_str(d, "name"))) == wanted)
      matches.push_back(d);
  // Picking one of several would put the content into an arbitrary document, so the choice is
  // handed back to the user.
  if (matches.size() > 1)
    _err(std::to_string(matches.size()) + " docs named '" + name + "' of type '" + doc_type.value_or("None") +
         "' already exist in " + project + "; pass a distinct --name or delete the duplicates first");

  if (matches.size() == 1) {
    const Json& doc = matches.front();
    const std::string path = "/api/projects/" + seg(project) + "/custom-docs/" + doc["id"].dump();
    // The name is always part of the patch, so the spelling given now replaces the stored one:
    // "design notes" becomes "Design Notes". The three optional fields are added only when given
    // and are otherwise not sent.
    Json patch{{"name", name}};
    for (const char* key : {"library_category", "source_skill", "category"})
      if (auto v = given(key)) patch[key] = *v;
    // Fields go first, content second. If this patch is refused no version is added; if the
    // version is refused afterwards, the field changes have already been made.
    data_or_exit(planning_call({.method = "PATCH", .path = path, .body = patch}));
    Json version_body{{"content", *content}};
    if (auto label = given("label")) version_body["label"] = *label;
    Json saved = data_or_exit(planning_call({.method = "POST", .path = path + "/versions", .body = version_body}));
    // The category shown is the one just patched in, else the one from the listing, else null.
    _out(Json{{"ok", true},
              {"id", doc["id"]},
              {"version_num", member_or(saved, "version_num", 1)},
              {"doc_type", doc["doc_type"]},
              {"category", patch.value("category", doc.value("category", Json(nullptr)))}});
    return;
  }
  Json body{{"project_name", project},
            {"doc_type", doc_type ? Json(*doc_type) : Json(nullptr)},
            {"name", name},
            {"content_type", content_type},
            {"content", *content}};
  // Creation also accepts update_signal and content_structure, which the update branch above does
  // not send; for an existing document they have commands of their own.
  for (const char* key : {"library_category", "source_skill", "category", "update_signal", "content_structure"})
    if (auto v = given(key)) body[key] = *v;
  Json created = data_or_exit(planning_call({.method = "POST", .path = "/custom-docs", .body = body}));
  // The creation reply calls the id "doc_id"; it is printed as "id" so that both branches give the
  // caller the same keys.
  _out(Json{{"ok", true},
            {"id", member_or(created, "doc_id", nullptr)},
            {"version_num", 1},
            {"doc_type", member_or(created, "doc_type", body["doc_type"])},
            {"category", body.value("category", Json(nullptr))}});
}

void cmd_patch_managed_doc(const Args& args) {
  const std::string id = args.value("id");
  // Passing false means a content file is always read as UTF-8 text here, never turned into an
  // image data URI.
  const auto content = content_of(args, false);
  if (!content) _err("--content or --content-file is required");
  // Fetched only to check its library category. The new version is posted after that check, so a
  // document of another category is left untouched.
  const Json doc = fetch_doc(args, "id");
  if (const std::string library = json_str(doc, "library_category"); library != "managed")
    _err("custom doc " + id + " has library_category='" + library +
         "', not 'managed' -- patch-managed-doc only updates managed documents");
  Json saved = data_or_exit(planning_call(
      {.method = "POST", .path = doc_path(args, "id") + "/versions", .body = Json{{"content", *content}}}));
  _out(Json{{"ok", true}, {"id", std::stoll(id)}, {"version_num", member_or(saved, "version_num", nullptr)}});
}

void cmd_list_doc_versions(const Args& args) {
  _out(checked_versions(args));
}

void cmd_get_doc_version(const Args& args) {
  const std::string id = args.value("doc_id");
  const int64_t wanted = *args.integer("version");
  // Called for its exit when the document is not in the project; the list it returns is not needed
  // here.
  checked_versions(args);
  // A single version is addressed by its row id, not by its version number, so this listing
  // translates one into the other: version 3 stored as row 41 is fetched from ".../versions/41".
  Json versions = data_or_exit(planning_call({.path = doc_path(args) + "/versions"}));
  for (const auto& v : versions.is_array() ? versions : Json::array())
    if (v.value("version_num", Json(nullptr)) == wanted) {
      _out(data_or_exit(planning_call({.path = doc_path(args) + "/versions/" + v["id"].dump()})));
      return;
    }
  _err("version " + std::to_string(wanted) + " not found for doc " + id);
}

void cmd_revert_doc_version(const Args& args) {
  const std::string id = args.value("doc_id");
  const int64_t version = *args.integer("version");
  // Run before the revert so that a document outside the project ends the command with nothing
  // changed, and so that a later 404 can be read as a missing version.
  checked_versions(args);
  auto r = planning_call({.method = "POST",
                          .path = "/custom-docs/" + seg(id) + "/revert",
                          .body = Json{{"project_name", args.value("project")}, {"version", version}}});
  if (!r && r.error().status != 404) _err(refusal_text(r.error()));
  // Reached with either a 404 or a reply. A reply whose "ok" is absent or false is reported the
  // same way as the 404.
  if (!r || !r->value("ok", false)) _err("version " + std::to_string(version) + " not found for doc " + id);
  // The reply distinguishes the version gone back to from the number of the version now on top;
  // the first falls back to the requested number, the second to null.
  _out(Json{{"ok", true},
            {"doc_id", std::stoll(id)},
            {"reverted_to", member_or(*r, "reverted_to", version)},
            {"new_version_num", member_or(*r, "new_version_num", nullptr)}});
}

void cmd_delete_custom_doc(const Args& args) {
  // A refused request exits inside data_or_exit, so the confirmation below is printed only after
  // the service accepted the deletion.
  data_or_exit(planning_call({.method = "DELETE", .path = doc_path(args, "id")}));
  _out(Json{{"ok", true}, {"id", std::stoll(args.value("id"))}});
}

}  // namespace kav::planning::commands
