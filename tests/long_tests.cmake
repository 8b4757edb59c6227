# The station killed at seven moments of a 500-file offload, each followed by a start-up
# recovery and a rerun: several minutes under the sanitizers.
set_tests_properties(
  VerifiedCopyCrashTest.KilledMidBatchThenRecoveryAndARerunThatCopiesOnlyWhatWasNotVerified
  PROPERTIES TIMEOUT 1200)
