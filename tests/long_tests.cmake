# The station killed at seven moments of a 500-file offload, each followed by a start-up
# recovery and a rerun: several minutes under the sanitizers. It starts first (COST), so
# that it does not run on alone after every other test has ended.
set_tests_properties(
  VerifiedCopyCrashTest.KilledMidBatchThenRecoveryAndARerunThatCopiesOnlyWhatWasNotVerified
  PROPERTIES TIMEOUT 1200 COST 1000)
# Power cuts at fixed states and random moments of an offload, each followed by recovery and a
# re-run on the test's own FUSE file system.
set_tests_properties(
  PowerCutTest.CutsDuringAnOffloadLoseNoVerifiedCopyAndTheRerunResumesInTheSameFolder
  PROPERTIES TIMEOUT 1200 COST 900)
# An upload whose storage goes away for longer than its retries (seven attempts over 63 s of
# waiting) fails, and is then resumed: over a minute of waiting, started early.
set_tests_properties(
  CloudRecoveryTest.AFailedUploadResumedAfterTheStorageReturnsSendsOnlyTheMissingParts
  PROPERTIES TIMEOUT 600 COST 300)
