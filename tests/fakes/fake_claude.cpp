// A stand-in for the `claude` tool, installed as `claude` on the PATH of the
// runner's tests. It prints the stream shapes the real tool prints and acts
// out the scenario named by markers in its prompt:
//   FAKE:fail            a result with is_error, exit 1
//   FAKE:sleep:N         sleep N seconds before answering
//   FAKE:lines:N         N plain lines before the result
//   FAKE:tokens:IN:OUT   the usage the result reports (default 100 and 20)
//   FAKE:edit:NAME       write NAME (under the working folder) with the prompt
//   FAKE:commit:NAME     write NAME and commit it in the working folder's repository
//   FAKE:ls              print the working folder's top-level names
//   FAKE:grandchild      leave a `sleep 300` behind in its process group
//   FAKE:call:URL        GET URL with the run's KAV_PAT; prints "call status N"
//   FAKE:echo-token      print the KAV_PAT it was given
//   FAKE:stdin-warning   print only the tool's standard-input warning
//   FAKE:badutf8         a line with invalid UTF-8
//   FAKE:findings:N      post N findings for the prompt's SCAN_RUN_ID to
//                        $SECURITY_SERVICE_URL with KAV_PAT, as a scan skill does
//   FAKE:remediated      report a successful remediation as prose around a JSON object
// Every start is logged to $FAKE_CLAUDE_LOG as one JSON line: argv, cwd,
// environment names, standard input. $FAKE_CLAUDE_TOKEN_FILE receives KAV_PAT.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "runtime/http_client.hpp"

extern char** environ;

namespace {

using kav::Json;

void emit(const Json& j) {
  std::printf("%s\n", kav::dump_line(j).c_str());
  std::fflush(stdout);
}

std::string marker(const std::string& prompt, const std::string& name) {
  std::smatch m;
  const std::regex re("FAKE:" + name + ":([^\\s]+)");
  return std::regex_search(prompt, m, re) ? m[1].str() : "";
}

bool has(const std::string& prompt, const std::string& name) { return prompt.find("FAKE:" + name) != std::string::npos; }

}  // namespace

int main(int argc, char** argv) {
  std::string stdin_text;
  if (!isatty(STDIN_FILENO)) stdin_text.assign(std::istreambuf_iterator<char>(std::cin), {});
  std::vector<std::string> args(argv, argv + argc);
  std::string prompt = stdin_text;
  if (prompt.empty() && argc > 1 && args.back().rfind("-", 0) != 0) prompt = args.back();

  Json names = Json::array();
  for (char** e = environ; e && *e; ++e) names.push_back(std::string(*e).substr(0, std::string(*e).find('=')));
  if (const char* log = std::getenv("FAKE_CLAUDE_LOG")) {
    std::ofstream out(log, std::ios::app);
    out << kav::dump_line(Json{{"argv", args},
                               {"cwd", std::filesystem::current_path().string()},
                               {"env", names},
                               {"stdin", stdin_text},
                               {"pid", getpid()}})
        << "\n";
  }
  const char* pat = std::getenv("KAV_PAT");
  if (const char* f = std::getenv("FAKE_CLAUDE_TOKEN_FILE"); f && pat) std::ofstream(f) << pat;

  if (has(prompt, "stdin-warning")) {
    std::printf("Warning: STDIN is not a TTY; proceeding anyway\n");
    return 0;
  }
  emit(Json{{"type", "system"}, {"subtype", "init"}, {"cwd", std::filesystem::current_path().string()}});
  if (const std::string n = marker(prompt, "sleep"); !n.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(std::stod(n) * 1000)));
  if (const std::string n = marker(prompt, "lines"); !n.empty())
    for (int i = 0; i < std::stoi(n); ++i) std::printf("line %d of the work\n", i + 1);
  if (has(prompt, "badutf8")) std::printf("bad \xC3\x28 bytes\n");
  if (has(prompt, "echo-token")) std::printf("my token is %s\n", pat ? pat : "(none)");
  if (const std::string name = marker(prompt, "edit"); !name.empty()) std::ofstream(name) << prompt << "\n";
  if (const std::string name = marker(prompt, "commit"); !name.empty()) {
    std::ofstream(name) << prompt << "\n";
    const std::string cmd = "git add -- '" + name + "' && git commit -q -m 'add " + name + "' >/dev/null 2>&1";
    std::printf("commit %s: %d\n", name.c_str(), std::system(cmd.c_str()));
  }
  if (has(prompt, "ls")) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string line = "files:";
    for (const auto& n : names) line += " " + n;
    std::printf("%s\n", line.c_str());
  }
  if (has(prompt, "grandchild") && fork() == 0) {
    // Off our output, so only the group kill, not the end of output, can stop it.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (const std::string url = marker(prompt, "call"); !url.empty()) {
    kav::http::HeaderList h;
    if (pat) h.emplace_back("Authorization", std::string("Bearer ") + pat);
    auto r = kav::http_request("GET", url, h, std::nullopt, 5000);
    std::printf("call status %d\n", r ? r->status : 0);
  }
  if (const std::string n = marker(prompt, "findings"); !n.empty()) {
    std::smatch m;
    const std::string run = std::regex_search(prompt, m, std::regex("SCAN_RUN_ID: (\\d+)")) ? m[1].str() : "0";
    Json findings = Json::array();
    for (int i = 0; i < std::stoi(n); ++i)
      findings.push_back(Json{{"severity", i % 2 ? "HIGH" : "bogus"}, {"affected_area", "area " + std::to_string(i)},
                              {"description", "finding " + std::to_string(i)}});
    kav::http::HeaderList h{{"Content-Type", "application/json"}};
    if (pat) h.emplace_back("Authorization", std::string("Bearer ") + pat);
    const char* base = std::getenv("SECURITY_SERVICE_URL");
    auto r = kav::http_request("POST", std::string(base ? base : "http://127.0.0.1:7851") + "/api/internal/scan-findings",
                               h, kav::dump_compact(Json{{"scan_run_id", std::stoll(run)}, {"findings", findings}}), 5000);
    std::printf("findings status %d\n", r ? r->status : 0);
  }
  if (has(prompt, "remediated"))
    std::printf("Patched it. {\"success\": true, \"summary\": \"Escaped the query\", "
                "\"actions\": [\"bound the parameter\", \"added a test\"]} Bye.\n");
  emit(Json{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "Working on it."}}}});
  emit(Json{{"type", "tool_use"}, {"name", "Edit"}, {"input", {{"file_path", "src/app.cpp"}}}});
  emit(Json{{"type", "tool_result"}, {"content", "edited"}});
  const bool failing = has(prompt, "fail");
  int64_t in = 100, out = 20;
  if (const std::string t = marker(prompt, "tokens"); !t.empty()) {
    in = std::stoll(t.substr(0, t.find(':')));
    out = std::stoll(t.substr(t.find(':') + 1));
  }
  std::fflush(stdout);
  emit(Json{{"type", "result"},
            {"is_error", failing},
            {"result", failing ? "Something went wrong" : "Done."},
            {"usage",
             {{"input_tokens", in}, {"output_tokens", out}, {"cache_read_input_tokens", 5},
              {"cache_creation_input_tokens", 0}}}});
  return failing ? 1 : 0;
}
