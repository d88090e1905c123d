/*
 * Compares two texts line by line and writes the differences as hunks. The dtl edit script is
 * folded into alternating equal and change runs, which are trimmed and split by the context size
 * and then printed. Runs hold only half-open index ranges, so both line vectors must stay
 * unchanged until printing ends.
 */
#include "common/unified_diff.hpp"

#include <dtl/dtl.hpp>

#include <algorithm>

namespace kav {
namespace {

struct Op {
  bool equal;
  size_t i1, i2, j1, j2;  // a[i1:i2] against b[j1:j2]
};

// Equal runs and change runs from the shortest edit script.
std::vector<Op> opcodes(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  dtl::Diff<std::string, std::vector<std::string>> diff(a, b);
  diff.compose();
  std::vector<Op> ops;
  size_t i = 0, j = 0;
  auto push = [&](bool equal, size_t di, size_t dj) {
    if (!ops.empty() && ops.back().equal == equal) {
      ops.back().i2 += di;
      ops.back().j2 += dj;
    } else {
      ops.push_back({equal, i, i + di, j, j + dj});
    }
    i += di;
    j += dj;
  };
  for (const auto& [elem, info] : diff.getSes().getSequence()) {
    if (info.type == dtl::SES_COMMON) push(true, 1, 1);
    else if (info.type == dtl::SES_DELETE) push(false, 1, 0);
    else push(false, 0, 1);
  }
  // Two empty texts give no edits. This placeholder keeps front() and back() valid in grouped,
  // which drops a group made of one equal run, so its indexes are never read.
  if (ops.empty()) ops.push_back({true, 0, 1, 0, 1});
  return ops;
}

// Changes with `n` lines of context, nearby changes sharing one hunk.
std::vector<std::vector<Op>> grouped(std::vector<Op> ops, size_t n) {
  // Keeps the last n lines of a leading equal run: 0..10 with n = 3 becomes 7..10.
  if (ops.front().equal) {
    Op& o = ops.front();
    o.i1 = std::max(o.i1, o.i2 > n ? o.i2 - n : 0);
    o.j1 = std::max(o.j1, o.j2 > n ? o.j2 - n : 0);
  }
  if (ops.back().equal) {
    Op& o = ops.back();
    o.i2 = std::min(o.i2, o.i1 + n);
    o.j2 = std::min(o.j2, o.j1 + n);
  }
  std::vector<std::vector<Op>> groups;
  std::vector<Op> group;
  for (Op o : ops) {
    // An equal run longer than 2n ends one hunk with its first n lines and opens the next with its
    // last n. With n = 3, 10..20 yields 10..13 and 17..20, while 6 equal lines stay whole.
    if (o.equal && o.i2 - o.i1 > 2 * n) {
      group.push_back({true, o.i1, std::min(o.i2, o.i1 + n), o.j1, std::min(o.j2, o.j1 + n)});
      groups.push_back(std::move(group));
      group.clear();
      o.i1 = std::max(o.i1, o.i2 - n);
      o.j1 = std::max(o.j1, o.j2 - n);
    }
    group.push_back(o);
  }
  if (!group.empty() && !(group.size() == 1 && group.front().equal)) groups.push_back(std::move(group));
  return groups;
}

// Lines count from 1 and a length of 1 is left out: 4..5 gives "5", 4..7 gives "5,3". An empty
// range names the line before it, so 0..0 gives "0,0".
std::string range(size_t start, size_t stop) {
  size_t beginning = start + 1;
  const size_t length = stop - start;
  if (length == 1) return std::to_string(beginning);
  if (length == 0) --beginning;
  return std::to_string(beginning) + "," + std::to_string(length);
}

}  // namespace

std::vector<std::string> split_lines_keep_ends(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string unified_diff(std::string_view from, std::string_view to, std::string_view from_label,
                         std::string_view to_label, int context) {
  const auto a = split_lines_keep_ends(from);
  const auto b = split_lines_keep_ends(to);
  std::string out;
  // A negative context counts as 0; cast unclamped, it would become a huge size_t.
  for (const auto& group : grouped(opcodes(a, b), static_cast<size_t>(std::max(context, 0)))) {
    if (out.empty()) out = "--- " + std::string(from_label) + "\n+++ " + std::string(to_label) + "\n";
    out += "@@ -" + range(group.front().i1, group.back().i2) + " +" + range(group.front().j1, group.back().j2) + " @@\n";
    for (const Op& o : group) {
      if (o.equal) {
        for (size_t i = o.i1; i < o.i2; ++i) out += " " + a[i];
        continue;
      }
      for (size_t i = o.i1; i < o.i2; ++i) out += "-" + a[i];
      for (size_t j = o.j1; j < o.j2; ++j) out += "+" + b[j];
    }
  }
  return out;
}

}  // namespace kav
