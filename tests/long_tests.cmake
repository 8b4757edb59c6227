# The station killed at seven moments of a 500-file offload, each followed by a start-up
# recovery and a rerun: several minutes under the sanitizers. It starts first (COST), so
# that it does not run on alone after every other test has ended.
set_tests_properties(
  VerifiedCopyCrashTest.KilledMidBatchThenRecoveryAndARerunThatCopiesOnlyWhatWasNotVerified
  PROPERTIES TIMEOUT 1200 COST 1000)
