/*
 * Answers requests to list, search and read documents, with handlers that build their HTTP replies
 * directly. Each handler gets its documents from docs_of, which reads the content folder again per
 * request, so the handlers share no cached list and an edit shows in the next reply.
 */
#include "learning_center/service.hpp"

#include "common/text.hpp"
#include "learning_center/docs.hpp"

namespace kav::learning_center {
namespace {

using namespace kav::http;

std::vector<Document> docs_of(RequestContext& ctx) { return load_documents(ctx.service().option("content-dir")); }

Response list_docs(Request&, RequestContext& ctx) {
  Json docs = Json::array();
  for (const auto& d : docs_of(ctx)) docs.push_back(record(d, false));
  return json_reply(Json{{"documents", docs}});
}

Response search_docs(Request& req, RequestContext& ctx) {
  // A missing q and one of blanks alone both become empty here and get the same 400 reply.
  const std::string q = strip(req.query_param("q").value_or(""));
  if (q.empty()) return error_reply("q parameter is required", 400);
  // The document list is a temporary that lives until search returns, which is enough because the
  // results hold copies.
  Json results = search(docs_of(ctx), {q, req.query_param("area"), req.query_param("audience")});
  // Counted before the reply is built, because the move there empties results.
  const size_t n = results.size();
  return json_reply(Json{{"results", std::move(results)}, {"count", n}});
}

Response get_doc(Request& req, RequestContext& ctx) {
  // Ids are looked up among the listed files, never joined into a path.
  const std::string& id = req.param("id");
  // Compares ids one by one; the match is returned with its body, unlike in the listing.
  for (const auto& d : docs_of(ctx))
    if (d.id == id) return json_reply(record(d, true));
  return error_reply("document not found", 404);
}

constexpr Route ROUTES[] = {
    {"GET", "/", list_docs},
    {"GET", "/docs", list_docs},
    {"GET", "/docs/search", search_docs},
    {"GET", "/docs/{id:path}", get_doc},
};

}  // namespace

std::span<const http::Route> routes() { return ROUTES; }

http::ServiceConfig service_config() {
  http::ServiceConfig c;
  c.name = "learning-center";
  c.logger = "learning_center";
  c.default_port = 7856;
  c.default_host = "0.0.0.0";
  c.cors = http::Cors{http::web_app_origin(), "GET, OPTIONS",
                      "Authorization, Content-Type, X-Internal-Key", true};
  // docs_of looks the folder up under this key, so renaming it here requires the same change
  // there.
  c.extra_options = {{"content-dir", default_content_dir().string()}};
  c.startup_line = [](const http::StartInfo& s) { return "Learning Center -> http://localhost:" + std::to_string(s.port); };
  return c;
}

}  // namespace kav::learning_center
