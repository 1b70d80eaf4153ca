// The tests of each back-end row on the rows of this executable: every back-end but the
// legacy fingerprint one, whose generation of the service cannot share the process.
#include <gtest/gtest.h>

#include "tests/reliability/row_tests.h"

namespace qvrel {

INSTANTIATE_TEST_SUITE_P(, ReliabilityLoad, ::testing::ValuesIn(BackEndRows()), RowName);
INSTANTIATE_TEST_SUITE_P(, ReliabilityResources, ::testing::ValuesIn(BackEndRows()), RowName);
INSTANTIATE_TEST_SUITE_P(, ReliabilityStuck, ::testing::ValuesIn(RowsThatHoldReads(BackEndRows())), RowName);

}  // namespace qvrel
