// Listing, searching and reading documents.
#include <map>
#include <mutex>

#include "common/text.hpp"

#include "learning_center/docs.hpp"
#include "learning_center/routes/handlers.hpp"
#include "runtime/server.hpp"

namespace kav::learning_center::handlers {
namespace {

// The documents of the service's content folder, from its library.
std::shared_ptr<const std::vector<Document>> docs_of(Call& c) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Library>> libraries;  // by folder: one per service in a process
  const std::string& root = c.service().option("content-dir");
  Library* library;
  {
    std::lock_guard lk(mu);
    auto& slot = libraries[root];
    if (!slot) slot = std::make_unique<Library>(root);
    library = slot.get();
  }
  return library->documents();
}

}  // namespace

Result<Json> list_docs(Call& c) {
  Json docs = Json::array();
  for (const auto& d : *docs_of(c)) docs.push_back(record(d, false));
  return Json{{"documents", docs}};
}

Result<Json> search_docs(Call& c) {
  const auto q = c.query("q");
  if (!q) return fail(400, "q parameter is required");
  Json results = search(*docs_of(c), {strip(*q), c.req.query_param("area"), c.req.query_param("audience")});
  const size_t n = results.size();
  return Json{{"results", std::move(results)}, {"count", n}};
}

Result<Json> get_doc(Call& c) {
  // Ids are looked up among the listed files, never joined into a path.
  const std::string& id = c.param("id");
  for (const auto& d : *docs_of(c))
    if (d.id == id) return record(d, true);
  return fail(404, "document not found");
}

}  // namespace kav::learning_center::handlers
