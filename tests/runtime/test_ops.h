#pragma once
// Operators registered only in the runtime's test binary.
//   RuntimeTestRecord   appends its `tag` argument to RecordedTags(); output: int tensor {1}
//   RuntimeTestFail     reports failure (returns false)
//   RuntimeTestThrow    fails a check while it runs
//   RuntimeTestArgs     reads its arguments in its constructor (see test_ops.cc)
//   RuntimeTestEngine   writes 0 (default), 1 (engine FAST) or 2 (engine SLOW) into its output
#include <string>
#include <vector>

namespace kestrom_test {

std::vector<std::string>& RecordedTags();

}  // namespace kestrom_test
