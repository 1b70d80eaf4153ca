// The reliability tables on the current fingerprint back-end, through the DLL against the
// service's stand-in (verifications answered by script, without the window); and each of
// the service's calls failing.
#include <gtest/gtest.h>

#include "tests/reliability/fingerprint_reliability.h"

namespace {

using FpReliability = qvtest::FpReliabilityDriver<qvtest::FpCurrentContractDriver>;

TEST_F(FpReliability, BadOperationInput) { qvtest::BadOperationInputTable(*this); }
TEST_F(FpReliability, BadBunchVariants) { qvtest::BadBunchVariantTable(*this); }
TEST_F(FpReliability, SecretNames) { qvtest::SecretNameTable(*this); }
TEST_F(FpReliability, AllocationFailures) { qvtest::AllocationFailureTable(*this); }

// Each call into the service failing with a code of its own.
TEST_F(FpReliability, EveryServiceFailureIsTheResultUnchanged) {
    using Row = qvtest::ServiceFailureRow;
    qvtest::ServiceFailureTable(*this, *standIn,
                                {
                                    {"Authenticate: create", Row::kAuth, QVFP_ENTRY_CREATE_AUTHENTICATION},
                                    {"Authenticate: verify", Row::kAuth, QVFP_ENTRY_VERIFY_USER_UI},
                                    {"Authenticate: information", Row::kAuth, QVFP_ENTRY_GET_AUTHENTICATION_INFO},
                                    {"Authenticate: destroy", Row::kAuth, QVFP_ENTRY_DESTROY_AUTHENTICATION, true},
                                    {"read: create", Row::kRead, QVFP_ENTRY_CREATE_AUTHENTICATION},
                                    {"read: verify", Row::kRead, QVFP_ENTRY_VERIFY_USER_UI},
                                    {"read: information", Row::kRead, QVFP_ENTRY_GET_AUTHENTICATION_INFO, true},
                                    {"read: read", Row::kRead, QVFP_ENTRY_READ_SECRET_CONTENT},
                                    {"write: create", Row::kWrite, QVFP_ENTRY_CREATE_AUTHENTICATION},
                                    {"write: write", Row::kWrite, QVFP_ENTRY_WRITE_SECRET_CONTENT},
                                    {"delete: verify", Row::kDelete, QVFP_ENTRY_VERIFY_USER_UI},
                                    {"delete: delete", Row::kDelete, QVFP_ENTRY_DELETE_SECRET},
                                    {"exists: exists", Row::kExists, QVFP_ENTRY_DOES_SECRET_EXIST},
                                    {"bunch read: create", Row::kBunchRead, QVFP_ENTRY_CREATE_AUTHENTICATION},
                                    {"bunch read: verify", Row::kBunchRead, QVFP_ENTRY_VERIFY_USER_UI},
                                    {"bunch read: read", Row::kBunchRead, QVFP_ENTRY_READ_SECRET_CONTENT_EX},
                                    {"bunch write: write", Row::kBunchWrite, QVFP_ENTRY_WRITE_SECRET_CONTENT},
                                });
}

}  // namespace
