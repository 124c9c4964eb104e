#pragma once
// A system table that is read in pieces, each piece finding its place again by counting rows, can
// show a row twice or pass one over while other rows come and go (Linux's /proc/net tables, and
// Wine's socket tables, which it reads from them). The rows one caller asks for are read again
// until two reads agree.
#include <algorithm>
#include <expected>
#include <string>
#include <vector>

namespace kivo::platform::table_detail {

inline constexpr int kTableReads = 8;

// `read` gives the rows of one read, each row once; what the last read gave once two reads
// agree (in any order), else after kTableReads reads.
template <class Read>
auto agreed_rows(Read read) -> decltype(read()) {
  auto last = read();
  if (!last) return last;
  auto sorted = *last;  // the last read's rows, sorted
  std::sort(sorted.begin(), sorted.end());
  for (int n = 1; n < kTableReads; ++n) {
    auto again = read();
    if (!again) return again;
    auto now = *again;
    std::sort(now.begin(), now.end());
    last = std::move(again);
    if (now == sorted) break;
    sorted = std::move(now);
  }
  return last;
}

// Adds `row` unless it is there already.
template <class Row>
void add_once(std::vector<Row>& rows, Row row) {
  if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(std::move(row));
}

}  // namespace kivo::platform::table_detail
