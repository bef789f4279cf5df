# How much of a processor core each test keeps busy, in quarters of a core. scripts/test runs the
# tests with a pool of four slots per core (a ctest resource spec), so tests that mostly wait (for a
# camera to reconnect, a held answer, a cooldown, a recording played at its real speed) overlap
# while tests that compute never share a core with more than a core's worth of work.
#
# Read by ctest when it loads the tests; a plain `ctest -j N` without the resource spec ignores it.
# Every test not listed takes a whole core (4). List a test here only after measuring it on its own
# (`/usr/bin/time` or getrusage of the test process and its children): CPU time / wall time under
# 0.2 -> 1, under 0.45 -> 2. A test listed too low only risks timing out on a loaded machine, so stay
# on the safe side. Names are regular expressions matched against the whole test name.
set(SOMNARA_TEST_CPU_SHARE
  # About a tenth of a core or less: the rest of the time waits on sockets, children and clocks.
  "^HostWiring\\.(CryingHeard|CryEventCarries|CoughIsHeard)" 1
  "^CapturePeers\\.Rtsp(CameraThatStopsAndComesBack|DigestLogin)" 1
  "^SoundTest\\.PictureAndSoundKeepStreaming" 1
  "^SomnaraGemini\\.StopsAtOnceWhileGeminiHoldsItsAnswer$" 1
  "^CareScheduler\\.(OneMorningReportPerSleepDay|FailedOrUnsentReports)" 1
  "^CareRoutes\\.ReportIsMadeSentAndPinned" 1
  "^GeminiSetup\\.(StopEndsAProbe|ProbeAfterConstruction)" 1
  "^GeminiRequest\\.HeldAnswerPastTheLimit" 1
  "^DoubleCheck\\.StopAbandonsARequestInFlight" 1
  "^HttpStream\\.AServerThatFallsSilent" 1
  "^HttpClient\\.(ErrorsAreValues|CancelFlagAbandons)" 1
  "^FarLinkTest\\.(StopEndsEveryChild|RestartEndsTheChild|StoredAddresses)" 1
  "^DeltaTest\\.ConcurrentRecordsChecksAndSummaries" 1
  "^Talkback\\.AHangingConverterIsKilled" 1
  "^HostileClients\\.SlowHeadsAndBodies" 1
  "^ClipVaultEncoder\\.FailuresKeepNoClip" 1
  # A quarter to under half a core.
  "^HostWiring\\.GeminiDecides" 2
  "^HostPowerCut\\." 2
  "^HostProgram\\.(BuildsTheTrackerFromConfig|TrackerOnTheTestCamera|LivePictureShows)" 2
  "^MomentsMeta\\.ConcurrentSaves" 2
  "^Wiring\\.ASteadySoundIsOneEventPerCooldown" 2
  "^ConfigStore\\.ConcurrentUpdatesOfDifferentKeys" 2
  "^CapturePeers\\.HttpVideoAtTheTargetRate" 2
  "^RealTestCamera\\.PasswordCheck" 2
  "^SomnaraProgram\\." 2
  "^SomnaraAudio\\.AMissingMicrophone" 2
  "^HighRiskCheck\\.ReadingTheAnswer$" 2
  "^LiveTest\\.ARefusedPictureRepeats" 2
  "^TunnelRoutesTest\\.RestartHandsTheNewAddress" 2
)

# Gives every test of `tests` its share as a resource group of the "cpu" pool.
function(somnara_apply_cpu_share tests)
  list(LENGTH SOMNARA_TEST_CPU_SHARE n)
  math(EXPR last "${n} - 1")
  foreach(test IN LISTS tests)
    set(share 4)
    foreach(i RANGE 0 ${last} 2)
      list(GET SOMNARA_TEST_CPU_SHARE ${i} pattern)
      if(test MATCHES "${pattern}")
        math(EXPR j "${i} + 1")
        list(GET SOMNARA_TEST_CPU_SHARE ${j} share)
        break()
      endif()
    endforeach()
    set_tests_properties("${test}" PROPERTIES RESOURCE_GROUPS "cpu:${share}")
  endforeach()
endfunction()
