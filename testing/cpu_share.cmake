# How much of a processor core each test keeps busy, in quarters of a core. scripts/test runs the
# tests with a pool of four slots per core (a ctest resource spec), so tests that mostly wait (for a
# camera to reconnect, a held answer, a cooldown, a recording played at its real speed) overlap
# while tests that compute never share a core with more than a core's worth of work.
#
# Read by ctest when it loads the tests; a plain `ctest -j N` without the resource spec ignores it.
# Every test not listed takes a whole core (4). List a test here only after measuring it on its own
# on an idle machine in both builds (scripts/test-cpu-share prints each test's CPU time / wall time,
# children included): under 0.2 -> 1, under 0.45 -> 2. A loaded machine stretches the wall time and
# makes a test look idler than it is; a test listed too low risks timing out on a busy machine, so
# stay on the safe side. Names are regular expressions matched against the test name.
set(SOMNARA_TEST_CPU_SHARE
  # Under a fifth of a core in both builds: the rest of the time waits on sockets, children, clocks.
  "^HostWiring\\.(CryingHeard|CryEventCarries)" 1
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
  "^HostileClients\\.SlowHeadsAndBodies" 1
  # Under half a core.
  "^HostWiring\\.(CoughIsHeard|GeminiDecides)" 2
  "^CapturePeers\\.(Rtsp(CameraThatStopsAndComesBack|DigestLogin)|HttpVideoAtTheTargetRate)" 2
  "^HostProgram\\.TrackerOnTheTestCamera" 2
  "^RealTestCamera\\.PasswordCheck" 2
  "^LiveTest\\.ARefusedPictureRepeats" 2
  "^SomnaraAudio\\.AMissingMicrophone" 2
  "^ConfigStore\\.ConcurrentUpdatesOfDifferentKeys" 2
  "^TunnelRoutesTest\\.RestartHandsTheNewAddress" 2
  "^Talkback\\.AHangingConverterIsKilled" 2
  "^ClipVaultEncoder\\.FailuresKeepNoClip" 2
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
