/*
 * Turns template manifests, from folders on disk or from request bodies, into rows of the
 * templates table and back. Both ways in pass validate_manifest and then row_of, which stores
 * lists and trees as JSON text; manifest_of decodes them again for reading. A request body is
 * first laid over a base manifest by overlay, and the result must also have the type custom. Each
 * writing function does its lookups and its write inside one WriteTx and commits only on success.
 * The loader never touches a row that exists, so a changed template.json does not reach a template
 * already stored.
 */
#include "infrastructure/templates.hpp"

#include <algorithm>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "infrastructure/file_tree.hpp"
#include "kav_build_info.hpp"
#include "runtime/paths.hpp"
#include "runtime/sql.hpp"

namespace kav::infrastructure {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view LOGGER = "infrastructure";

// validate_manifest refuses a member not named here. "id" is not among them, which is why
// update_template erases it before validating.
constexpr std::string_view MANIFEST_FIELDS[] = {
    "schema_version", "name",     "description", "tags",
    "document_types", "skills",   "icon",        "category",
    "type",           "file_tree", "preselected_document_ids", "preselected_skill_ids",
    "version",        "updated_at", "service_role",
};
constexpr std::string_view REQUIRED_FIELDS[] = {"schema_version", "name", "description", "tags", "document_types",
                                                "skills"};
constexpr std::string_view TEXT_FIELDS[] = {"name", "description", "icon", "category", "type", "schema_version"};
constexpr std::string_view LIST_FIELDS[] = {"tags", "document_types", "skills"};
// Optional lists: an absent one is stored as null and left out again on reading, unlike
// LIST_FIELDS, which are written as "[]" when absent.
constexpr std::string_view PRESELECTED_FIELDS[] = {"preselected_document_ids", "preselected_skill_ids"};
constexpr std::string_view TEMPLATE_TYPES[] = {"custom", "standard", "third-party"};

template <typename Range>
bool contains(const Range& r, std::string_view v) {
  return std::find(std::begin(r), std::end(r), v) != std::end(r);
}

// Text of whitespace alone counts as empty.
bool non_empty_text(const Json& v) { return v.is_string() && !strip(v.get<std::string>()).empty(); }

// An empty array passes, so a required list may be [] but may not hold a blank item.
bool all_non_empty_text(const Json& items) { return std::all_of(items.begin(), items.end(), non_empty_text); }
bool all_text(const Json& items) {
  return std::all_of(items.begin(), items.end(), [](const Json& v) { return v.is_string(); });
}

// Two dot-separated whole numbers: "1.0", "1.12".
bool is_schema_version(const Json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  const auto dot = s.find('.');
  auto digits = [](std::string_view p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The split is at the first dot, so "1.2.3" fails because its second part "2.3" holds a dot, and
  // "1." fails because that part is empty.
  return dot != std::string::npos && digits(std::string_view(s).substr(0, dot)) &&
         digits(std::string_view(s).substr(dot + 1));
}

// A manifest's text member from a request body: trimmed text, an empty or
// false value as empty text.
std::string text_of(const Json& v) {
  if (v.is_string()) return strip(v.get<std::string>());
  // Null, false, 0, {} and [] all become empty text. The comparison with 0 is separate because a
  // JSON number never equals a JSON boolean.
  if (v.is_null() || v == false || v == 0 || (v.is_structured() && v.empty())) return "";
  // Nothing is refused here: true becomes "True", 7 becomes "7", and a filled array or object
  // becomes its JSON text. Whether the result is acceptable is left to validate_manifest.
  return v.is_boolean() ? "True" : v.is_number() ? v.dump() : dump_line(v);
}

// Create and update take these members of the body over the manifest.
void overlay(Json& m, const Json& body) {
  for (auto key : TEXT_FIELDS)
    if (body.contains(key)) m[std::string(key)] = text_of(body[key]);
  for (auto key : LIST_FIELDS) {
    // An absent member keeps the manifest's value, which is what makes an update partial.
    if (!body.contains(key)) continue;
    const Json& v = body[key];
    if (!v.is_array()) {
      m[std::string(key)] = v;  // left for validation to refuse
      continue;
    }
    Json kept = Json::array();
    // Blank and non-text items are dropped without an error: ["a", " ", 3] becomes ["a"].
    for (const auto& item : v)
      if (non_empty_text(item)) kept.push_back(item);
    m[std::string(key)] = std::move(kept);
  }
  // A file_tree that is not an array is ignored and the manifest's own tree stays, whereas a bad
  // value in LIST_FIELDS is carried over and refused.
  if (body.contains("file_tree") && body["file_tree"].is_array()) m["file_tree"] = body["file_tree"];
  for (auto key : PRESELECTED_FIELDS) {
    if (!body.contains(key) || !body[key].is_array()) continue;
    Json kept = Json::array();
    // Only the item's kind is tested here; an empty string is kept and then has to pass the check
    // against the known ids.
    for (const auto& item : body[key])
      if (item.is_string()) kept.push_back(item);
    m[std::string(key)] = std::move(kept);
  }
}

// Adds at most one message per node, each naming the node's index, and goes on to the next node
// after a fault.
void check_file_tree(const Json& tree, std::vector<std::string>& e) {
  if (!tree.is_array()) {
    e.push_back("'file_tree' must be an array");
    return;
  }
  bool nodes_ok = true;
  for (size_t i = 0; i < tree.size(); ++i) {
    const Json& n = tree[i];
    const std::string at = "'file_tree[" + std::to_string(i) + "]'";
    bool ok = false;
    if (!n.is_object()) {
      e.push_back(at + " must be an object");
    } else if (!n.contains("id") || !n["id"].is_string() || !n.contains("name") || !n["name"].is_string() ||
               !n.contains("type") || !(n["type"] == "file" || n["type"] == "folder")) {
      e.push_back(at + " must have string id, string name, and type 'file'|'folder'");
    } else if (strip(n["name"].get<std::string>()).empty()) {
      e.push_back(at + " name must not be empty");
    } else {
      ok = true;
    }
    nodes_ok = nodes_ok && ok;
  }
  // The structure of the tree is judged only when every node has passed the checks above, so one
  // malformed node suppresses this step. An empty tree reaches it as well.
  if (nodes_ok)
    if (auto fault = tree_structure_fault(tree)) e.push_back(*fault);
}

// The names listed under `key` that `known` does not hold, when the list is valid.
template <typename Set>
void check_known(const Json& m, std::string_view key, const Set& known, const std::string& before,
                 const std::string& after, std::vector<std::string>& e) {
  const auto it = m.find(key);
  // Silent here because validate_manifest reports a missing required list or a wrong kind itself;
  // a second message would repeat the fault.
  if (it == m.end() || !it->is_array()) return;
  for (const auto& item : *it)
    if (item.is_string() && !known.contains(item.get<std::string>())) e.push_back(before + py_repr(item) + after);
}

std::string joined(const std::vector<std::string>& errors) { return join(errors, "; "); }

// A null column or text that does not parse reads as an empty array, so one bad value does not
// make the whole template unreadable.
Json decoded(const Json& text) {
  if (!text.is_string()) return Json::array();
  auto v = parse_json(text.get<std::string>());
  return v ? *v : Json::array();
}

// A stored row as the manifest the routes answer with.
Json manifest_of(const Json& row) {
  Json m{{"id", row["id"]}, {"schema_version", row["schema_version"]}, {"name", row["name"]},
         {"description", row["description"]}};
  for (auto key : LIST_FIELDS) m[std::string(key)] = decoded(row[key]);
  // Null columns are left out rather than given as null: update_template validates this manifest
  // again, and a null icon or category would be refused there.
  for (auto key : {"icon", "category"})
    if (!row[key].is_null()) m[key] = row[key];
  m["type"] = row["type"];
  // Left out when null for the same reason; a stored "[]" does come back as an empty array.
  for (auto key : {"file_tree", "preselected_document_ids", "preselected_skill_ids"})
    if (!row[key].is_null()) m[key] = decoded(row[key]);
  m["version"] = row["version"];
  if (!row["updated_at"].is_null()) m["updated_at"] = row["updated_at"];
  return m;
}

Json null_if_empty(const Json& v) { return v.is_string() && v.get<std::string>().empty() ? Json(nullptr) : v; }

// The columns of a valid manifest.
ColumnValues row_of(const Json& m, int64_t version, const Json& updated_at) {
  // Expects a manifest that passed validate_manifest. The id is not set here: inserting callers
  // add it, and an update leaves the stored one alone.
  ColumnValues row;
  row.set("schema_version", m.value("schema_version", "1.0"));
  row.set("name", m["name"]);
  row.set("description", m["description"]);
  for (auto key : LIST_FIELDS) row.set(key, dump_line(m.value(key, Json::array())));
  row.set("icon", null_if_empty(m.value("icon", Json(nullptr))));
  row.set("category", null_if_empty(m.value("category", Json(nullptr))));
  row.set("type", m.value("type", "standard"));
  // Null marks an absent member, which keeps it distinct from an empty list stored as "[]".
  for (auto key : {"file_tree", "preselected_document_ids", "preselected_skill_ids"})
    row.set(key, m.contains(key) ? Json(dump_line(m[key])) : Json(nullptr));
  // The version comes from the caller, not from the manifest, so an update cannot carry the old
  // number over by accident.
  row.set("version", version);
  row.set("updated_at", null_if_empty(updated_at));
  return row;
}

std::optional<Json> template_row(Db& db, const std::string& id) {
  return query_row(db, "SELECT * FROM templates WHERE id = ?", {id});
}

Error template_missing(const std::string& id) { return error_of(404, "template not found: " + id); }

// Templates made through the service are custom: a shipped type would make
// them read-only for good, since only custom templates can be edited or deleted.
std::optional<Error> check_custom_type(const Json& m) {
  // The manifest must have been validated first: value() throws when type is present but not a
  // string.
  if (m.value("type", "custom") == "custom") return std::nullopt;
  return error_of(400, "'type' must be 'custom' for a template made or edited here; got " + py_repr(m["type"]));
}

Result<Json> validated(Json m, const std::set<std::string>& skills) {
  // All faults go into one message, separated by "; ", so the caller sees them together. The order
  // matters, as check_custom_type relies on type being text.
  if (auto errors = validate_manifest(m, skills); !errors.empty()) return fail(400, joined(errors));
  if (auto refusal = check_custom_type(m)) return std::unexpected(*refusal);
  return m;
}

}  // namespace

fs::path skill_library_dir() { return install_root() / "skills"; }

std::set<std::string> known_skill_ids(const fs::path& library) {
  std::set<std::string> ids;
  std::error_code ec;
  // With an error code, a folder that cannot be opened yields an end iterator instead of an
  // exception, so the loop does not run and the set stays empty.
  for (const auto& bucket : fs::directory_iterator(library, ec)) {
    const std::string name = bucket.path().filename().string();
    if (name.starts_with("_") || !bucket.is_directory(ec)) continue;
    // The id is the skill folder's own name without its bucket, so equal names in two buckets
    // count as one skill.
    for (const auto& skill : fs::directory_iterator(bucket.path(), ec))
      if (skill.is_directory(ec) && fs::is_regular_file(skill.path() / "SKILL.md", ec))
        ids.insert(skill.path().filename().string());
  }
  return ids;
}

fs::path default_templates_dir() {
  std::error_code ec;
  const auto beside = executable_dir() / "infrastructure-templates";
  if (fs::is_directory(beside, ec)) return beside;
  return fs::path(KAV_SOURCE_ROOT) / "src" / "infrastructure" / "templates";
}

std::vector<std::string> validate_manifest(const Json& m, const std::set<std::string>& skills) {
  // Returned alone, since the checks below look up members and need an object.
  if (!m.is_object()) return {"a template manifest must be a JSON object"};
  std::vector<std::string> e;
  std::vector<std::string> unknown;
  // Unknown names are gathered into one message and sorted, so its text does not depend on the
  // order of the members.
  for (const auto& [key, _] : m.items())
    if (!contains(MANIFEST_FIELDS, key)) unknown.push_back(key);
  std::sort(unknown.begin(), unknown.end());
  if (!unknown.empty()) e.push_back("unknown fields: " + join(unknown, ", "));
  // Absence is reported only here; the later checks skip members that are not there, so a missing
  // field gives one message.
  for (auto key : REQUIRED_FIELDS)
    if (!m.contains(key)) e.push_back("missing required field '" + std::string(key) + "'");
  if (m.contains("schema_version") && !is_schema_version(m["schema_version"]))
    e.push_back("'schema_version' must be a string matching N.N (e.g. '1.0'), got " + py_repr(m["schema_version"]));
  for (auto key : {"name", "description"})
    if (m.contains(key) && !non_empty_text(m[key])) e.push_back("'" + std::string(key) + "' must be a non-empty string");
  for (auto key : LIST_FIELDS) {
    if (!m.contains(key)) continue;
    if (!m[key].is_array())
      e.push_back("'" + std::string(key) + "' must be an array");
    else if (!all_non_empty_text(m[key]))
      e.push_back("'" + std::string(key) + "' items must be non-empty strings");
  }
  if (m.contains("icon") && !m["icon"].is_string()) e.push_back("'icon' must be a string");
  if (m.contains("category") && !non_empty_text(m["category"])) e.push_back("'category' must be a non-empty string");
  // The kind is tested first because get<std::string>() throws on a value that is not text.
  if (m.contains("type") && !(m["type"].is_string() && contains(TEMPLATE_TYPES, m["type"].get<std::string>())))
    e.push_back("'type' must be one of: custom, standard, third-party; got " + py_repr(m["type"]));
  if (m.contains("file_tree")) check_file_tree(m["file_tree"], e);
  for (auto key : PRESELECTED_FIELDS)
    if (m.contains(key) && !(m[key].is_array() && all_text(m[key])))
      e.push_back("'" + std::string(key) + "' must be an array of strings");
  // version and updated_at land in typed columns.
  if (m.contains("version") && !m["version"].is_number_integer()) e.push_back("'version' must be a whole number");
  if (m.contains("updated_at") && !m["updated_at"].is_string()) e.push_back("'updated_at' must be a string");
  const std::set<std::string, std::less<>> doc_types(KNOWN_DOCUMENT_TYPES.begin(), KNOWN_DOCUMENT_TYPES.end());
  // Preselected ids are checked against all known ids, not against the manifest's own lists, so an
  // id may be preselected without appearing under skills or document_types.
  check_known(m, "skills", skills, "skill ", " not found in platform skill registry", e);
  check_known(m, "preselected_skill_ids", skills, "preselected_skill_id ", " not found in platform skill registry", e);
  check_known(m, "document_types", doc_types, "document type ", " is not a known platform document type", e);
  check_known(m, "preselected_document_ids", doc_types, "preselected_document_id ",
              " is not a known platform document type", e);
  return e;
}

std::string template_slug(std::string_view name) {
  std::string slug;
  // Works on code points, so a character of several bytes gives one hyphen. Runs are not
  // collapsed: "Café App 2!" becomes "caf--app-2-" and, once trimmed below, "caf--app-2".
  for (char32_t c : utf8_to_u32(to_lower(name))) slug += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ? static_cast<char>(c) : '-';
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "template";
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

// Reads and validates all folders first and opens the transaction afterwards, so no file is read
// while it is held. The folder name becomes the template's id.
TemplateLoad load_templates(Db& db, const fs::path& dir, const std::set<std::string>& skills, bool dry_run) {
  TemplateLoad out;
  std::error_code ec;
  // A missing folder is not an error: the result has zero counts and an empty report.
  if (!fs::is_directory(dir, ec)) return out;
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_directory(ec)) folders.push_back(entry.path().filename().string());
  // Directory iteration has no defined order; sorting keeps the log, the report and the inserts in
  // the same order on every run.
  std::sort(folders.begin(), folders.end());
  auto skip = [&](const std::string& folder, const std::vector<std::string>& errors) {
    log_warning(LOGGER, "template '" + folder + "' skipped: " + joined(errors));
    out.report.push_back(Json{{"template", folder}, {"errors", errors}});
  };
  std::vector<std::pair<std::string, Json>> valid;
  for (const auto& folder : folders) {
    // Passed over silently: these two names get neither a log line nor a report entry.
    if (folder == "schema" || folder == "example") continue;
    const fs::path file = dir / folder / "template.json";
    if (!fs::exists(file, ec)) {
      skip(folder, {"missing template.json"});
      continue;
    }
    Json m;
    const auto text = read_file(file);
    // An unreadable file, too deep nesting and malformed JSON all end in the handler below, which
    // skips this folder and lets the others load.
    try {
      if (!text) throw std::runtime_error("cannot read " + file.string());
      // Tested on the raw text, before the parser builds any value from it.
      if (!json_nesting_within(*text)) throw std::runtime_error("it nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
      m = Json::parse(*text);
    } catch (const std::exception& e) {
      skip(folder, {std::string("failed to read template.json — ") + e.what()});
      continue;
    }
    if (auto errors = validate_manifest(m, skills); !errors.empty()) {
      skip(folder, errors);
      continue;
    }
    valid.emplace_back(folder, std::move(m));
  }
  // Counts valid manifests only: of four folders, one named "schema" and one faulty, found is 2
  // and the report has one entry.
  out.found = static_cast<int>(valid.size());
  std::optional<WriteTx> tx;
  if (!dry_run) tx.emplace(db);
  for (const auto& [id, m] : valid) {
    // Looked up in a dry run too, so its counts match what a real run would give on the same
    // table.
    if (template_row(db, id)) {
      ++out.already_present;
      continue;
    }
    // Counted before the dry-run test, so a dry run reports the rows it would have added.
    ++out.inserted;
    if (dry_run) continue;
    // A file without a version starts at 1, and one without updated_at is stored with null there,
    // since row_of turns the empty text into null.
    ColumnValues row = row_of(m, m.value("version", int64_t{1}), m.value("updated_at", ""));
    row.set("id", id);
    insert_row(db, "templates", row);
  }
  // All inserts are committed together; an exception in the loop leaves before this point.
  if (tx) tx->commit();
  return out;
}

Json list_templates(Db& db) {
  std::vector<Json> all;
  for (const auto& row : query_rows(db, "SELECT * FROM templates ORDER BY id")) all.push_back(manifest_of(row));
  // The sort is stable over rows already ordered by id, so templates whose names differ only in
  // case keep the order of their ids.
  std::stable_sort(all.begin(), all.end(), [](const Json& a, const Json& b) {
    return to_lower(json_str(a, "name")) < to_lower(json_str(b, "name"));
  });
  return Json(all);
}

Result<Json> get_template(Db& db, const std::string& id) {
  if (auto row = template_row(db, id)) return manifest_of(*row);
  return std::unexpected(template_missing(id));
}

Result<Json> create_template(Db& db, const Json& body, const std::set<std::string>& skills) {
  const std::string name = text_member(body, "name").empty() ? "" : strip(body["name"].get<std::string>());
  if (name.empty()) return fail(400, "name is required");
  const std::string description = strip(text_member(body, "description"));
  // The defaults fill every required field, so a body with only a name is enough: " My App " gives
  // the name and description "My App" and, if free, the id "my-app".
  Json m{{"schema_version", "1.1"}, {"name", name},       {"description", description.empty() ? name : description},
         {"tags", Json::array()},   {"document_types", Json::array()}, {"skills", Json::array()},
         {"type", "custom"}};
  overlay(m, body);
  auto checked = validated(std::move(m), skills);
  if (!checked) return std::unexpected(checked.error());
  // Opened before the search for a free id, so that the search and the insert belong to the same
  // transaction.
  WriteTx tx(db);
  const std::string base = template_slug(name);
  std::string id = base;
  // Suffixes start at 2: with "app" and "app-2" taken, the id is "app-3". An equal name is
  // therefore accepted here, while update_template refuses it.
  for (int n = 2; template_row(db, id); ++n) id = base + "-" + std::to_string(n);
  // A new template has version 1 and no updated_at until its first update.
  ColumnValues row = row_of(*checked, 1, nullptr);
  row.set("id", id);
  insert_row(db, "templates", row);
  tx.commit();
  return Json{{"ok", true}, {"id", id}};
}

Result<Json> update_template(Db& db, const std::string& id, const Json& body, const std::set<std::string>& skills) {
  // Opened before the row is read, so the type check, the name check and the new version all rest
  // on the row being replaced. The early returns leave without a commit.
  WriteTx tx(db);
  const auto row = template_row(db, id);
  if (!row) return std::unexpected(template_missing(id));
  if ((*row)["type"] != "custom") return fail(403, "only custom templates can be edited");
  // Skipped when the body gives no usable name. Leaving out the template's own row lets a form
  // send the unchanged name back.
  if (const std::string name = strip(text_member(body, "name")); !name.empty()) {
    const std::string lower = to_lower(name);
    for (const auto& other : query_rows(db, "SELECT name FROM templates WHERE id <> ?", {id}))
      if (to_lower(json_str(other, "name")) == lower)
        return fail(409, "A template named \"" + name + "\" already exists. Choose a different name.");
  }
  // The stored template is the base, so members the body does not give keep their values.
  Json m = manifest_of(*row);
  m.erase("id");
  overlay(m, body);
  // The whole manifest is checked again, stored members included: a stored skill no longer in the
  // library causes a 400 even if the body does not mention skills, until a list without it is
  // sent.
  auto checked = validated(std::move(m), skills);
  if (!checked) return std::unexpected(checked.error());
  // Counted up from the stored row, 3 to 4 for example; overlay does not take a version from the
  // body.
  const int64_t version = (*row)["version"].get<int64_t>() + 1;
  // row_of sets no id column, so a renamed template keeps the id made from its first name.
  update_rows(db, "templates", row_of(*checked, version, utc_iso_micro(now()) + "Z"), Where().add("id = ?", id));
  tx.commit();
  // Read back from the table so the answer shows the new version and time in their stored form.
  return manifest_of(*template_row(db, id));
}

Result<Json> delete_template(Db& db, const std::string& id) {
  WriteTx tx(db);
  const auto row = template_row(db, id);
  if (!row) return std::unexpected(template_missing(id));
  // Tested after the lookup, so an unknown id gives 404 and a template of another type gives 403;
  // neither changes the table.
  if ((*row)["type"] != "custom") return fail(403, "only custom templates can be deleted");
  exec_sql(db, "DELETE FROM templates WHERE id = ?", {id});
  tx.commit();
  return Json{{"ok", true}, {"deleted", id}};
}

}  // namespace kav::infrastructure
