// For the GoogleTest binary only: makes the next cached decode throw, to reach the path where
// a decoder failed while its entry was locked.
#pragma once

namespace velnor::mcp::detail {

void fail_next_cached_decode_for_tests();

}  // namespace velnor::mcp::detail
