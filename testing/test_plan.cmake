# How ctest runs the cases of each test program. Read by ctest when it loads the tests (script mode).
#
# Starting a test program costs more than most of its cases: about 0.1 s of a core in the normal
# build and 0.4 s under the sanitizers (loading some 250 shared libraries, preparing the sanitizer
# runtime). So the cases of one suite run in one process, as one ctest entry "<Suite>.*", and only the
# cases listed below run in a process of their own, as "<Suite>.<Case>":
#   - cases that take seconds of their own (starting the host program, a camera, real-time rules), so
#     that they run beside the others instead of lengthening their suite's entry;
#   - cases that mostly wait (for a camera to reconnect, a held answer, a cooldown, a recording played
#     at its real speed), so that they can take less than a core.
# The suites of a program with a single case left share one entry, "<program>.single_case_suites".
#
# Each row: a regular expression matched against "<Suite>.<Case>" (the first matching row counts), the
# share of a core the case keeps busy, in quarters of a core, in the normal build and under the
# sanitizers (which make a case compute two to three times longer while its waits stay as they are),
# and about how many seconds it takes under the sanitizers. scripts/test runs ctest with a pool of
# four slots per core (a resource spec), so cases that mostly wait overlap while cases that compute
# never share a core with more than a core's worth of work; a plain `ctest -j N` without the resource
# spec ignores the shares. ctest starts the costliest entries first, so a long case does not end the
# run on its own.
#
# Measure before listing a case, on its own on an idle machine in both builds: scripts/test-cpu-share
# prints each entry's CPU time / wall time, children included: under 0.2 -> share 1, under 0.45 ->
# share 2, under 0.7 -> share 3, else 4. A loaded machine stretches the wall time and makes a test
# look idler than it is, and a share set too low risks timeouts on a busy machine: stay on the safe
# side. List a computing case when it takes about 3 s or more under the sanitizers by its own work,
# not by what every start of its program costs (loading the pose network's runtime, for one, is paid
# once per process, so those cases are better off together). scripts/test prints its slowest entries
# at the end.
set(SOMNARA_TEST_PLAN
  # case                                                                 share: normal sanitizers  seconds
  # The real networks on a live camera: 50-60 s each in the normal build (its COST, so that it starts
  # first), skipped under the sanitizers.
  "^CribScenes\\."                                                                   4  1   60
  # The shipped networks in-process on composed scenes, frame after frame: a core and more in the
  # normal build, skipped under the sanitizers.
  "^VariedScenes\\."                                                                 4  1   90
  "^ShippedSoundModel\\.TalkAndQuietRaiseNothing"                                    2  2   45
  "^ShippedSoundModel\\.ACryReachesTheFamily"                                        3  4   35
  "^ShippedSoundModel\\.CoughAndChokeWithoutACamera"                                 3  4   15
  # Skipped under the sanitizers (too few frames a second for breathing); 70-90 s and 120-130 s in
  # the normal build. The host analyses every frame of its camera with the shipped networks and the
  # camera adds noise and encodes them: two cores' worth, so that the breathing window gets the
  # frames it is written for.
  "^HostProgram\\.BabyWhoStopsBreathing"                                             8  4   90
  "^HostProgram\\.BabyBreathingOnANoisyCamera"                                       8  4  130
  # The same at night and with a larger baby: a minute of breathing then a stop, a stop, the rail.
  "^HostProgram\\.AtNightABabyBreathesWithoutAlarm"                                   8  4  150
  "^HostProgram\\.ALargerBabyWhoStopsBreathing"                                       8  4   90
  "^HostProgram\\.AtNightABabyPastTheRail"                                            8  4   40
  # Recorded chest readings, minutes of them, replayed through the breathing estimator: seconds in the
  # normal build, 8-20 s a case under the sanitizers.
  "^BreathingRecorded\\."                                                            4  4   20
  # Ten crib scenes of a few dozen 1280 x 720 frames each through the whole tracker pipeline.
  "^Pipeline\\.TheBabyIsTheOneLyingInTheCrib"                                         4  4   30
  # The shipped pose network three ways on eight recorded pictures: 7-8 s in the normal build (two
  # threads at times), skipped under the sanitizers.
  "^TwoStagePose\\.ShippedNetworkOnRecordedPictures"                                4  1    1
  "^ClipHost\\.(CryBecomesAClip|StopDuringThePostRoll)"                              2  3   24
  "^HostWiring\\.(CryingHeard|CryEventCarries)"                                      1  1   22
  "^HostProgram\\.FaceDownBaby"                                                      2  3   19
  "^HostPowerCut\\.KilledAtRandomMoments"                                            4  4   16
  "^HostWiring\\.CoughIsHeard"                                                       1  2   16
  "^ShippedModel\\.TheSyntheticCryIsCryingNotChoking"                                4  4   14
  "^MomentsMeta\\.ConcurrentSaves"                                                   4  4   13
  "^HostWiring\\.GeminiDecides"                                                      2  2   12
  # Four hosts at once, each playing a recording at another rate.
  "^SomnaraAudio\\.RecordingsAtOtherRatesAndInStereoKeepTheirPitch"                  3  4   12
  "^HostProgram\\.BabyFollowingTheMovingBall"                                        2  3   11
  "^CapturePeers\\.Rtsp(CameraThatStopsAndComesBack|DigestLogin)"                   1  1   10
  "^RtspSource\\.ReadsTheCamera"                                                     1  1    8
  "^RtspSource\\.SaysWhereEachPicture"                                              1  1    5
  "^RtspSource\\.SlicesThatOnlyConceal"                                             1  1    9
  "^HostProgram\\.(AnalysesTheTestCamera|LivePictureShowsTheCribZone)"               2  3    9
  "^SoundTest\\.PictureAndSoundKeepStreaming"                                        1  2    7
  "^Wiring\\.ASteadySound"                                                           4  4    6
  "^SomnaraGemini\\.StopsAtOnceWhileGeminiHoldsItsAnswer$"                           1  1    6
  # Four lullaby uploads of 48 MB into a host at once.
  "^Uploads\\.ManyAtOnceCostDiskNotMemory"                                           4  4    5
  "^HostProgram\\.TrackerOnTheTestCamera"                                            2  2    5
  "^HostProgram\\.BuildsTheTrackerFromConfig"                                        2  3    5
  "^CareScheduler\\.(OneMorningReportPerSleepDay|FailedOrUnsentReports)"             1  1    5
  "^HostConfigRecovery\\.ADamagedConfig"                                             4  4    4
  "^HostFolders\\.FoldersThatCannotBeMade"                                            4  4    8
  "^GeminiSetup\\.(StopEndsAProbe|ProbeAfterConstruction)"                           1  1    4
  "^Wiring\\.AudioEventsFollowTheirTypesCooldown"                                    4  4    4
  "^HttpStream\\.AServerThatFallsSilent"                                             1  1    4
  "^RtspIdentification\\.RealmKeywordsAndNeighbourTable"                             1  1    4
  "^FarLinkTest\\.StatusReadsAndRestartsRaceTheLoop"                                 4  4    4
  "^FarLinkTest\\.(StopEndsEveryChild|RestartEndsTheChild|StoredAddresses)"          1  1    3
  "^CapturePeers\\.HttpVideoNeverFasterThanTheTargetRate"                            1  2    3
  "^RealTestCamera\\.PasswordCheck"                                                  2  2    3
  "^MomentJob\\.StoppingTheTrackerAbandons"                                          1  1    3
  "^DoubleCheck\\.StopAbandonsARequestInFlight"                                      1  1    3
  "^CareRoutes\\.ReportIsMadeSentAndPinned"                                          1  1    3
  "^CareRoutes\\.APinThatTelegramRefused"                                            1  1    5
  "^TelegramDeskTest\\.(AlertsKeepEachChatsPace|ATooManyRequestsAnswer)"             1  1    5
  "^GeminiRequest\\.HeldAnswerPastTheLimit"                                          1  1    2
  "^HostileClients\\.SlowHeadsAndBodies"                                             1  2    2
  "^HttpClient\\.(ErrorsAreValues|CancelFlagAbandons)"                               1  1    2
  "^LiveTest\\.ARefusedPictureRepeats"                                               1  2    2
  "^SomnaraAudio\\.AMissingMicrophone"                                               2  2    2
  "^TunnelRoutesTest\\.RestartHandsTheNewAddress"                                    1  2    1
  "^Talkback\\.AHangingConverterIsKilled"                                            1  2    1
  "^ClipVaultEncoder\\.FailuresKeepNoClip"                                           1  2    1
)

# Appends to <var> one ctest entry <name> that runs <program> with --gtest_filter=<filter> and has
# the test properties <props>.
function(somnara_plan_entry var name program filter props)
  string(APPEND ${var}
    "add_test([==[${name}]==] [==[${program}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES ${props})\n")
  set(${var} "${${var}}" PARENT_SCOPE)
endfunction()

# somnara_plan_tests(EXECUTABLE <program> WORKING_DIR <dir> LABEL <label> SANITIZED <ON|OFF>
#                    CTEST_FILE <file>)
# Lists the cases of <program> (--gtest_list_tests), writes the ctest entries of the plan above into
# <file> and loads them. The list is made again only when the program, this plan or the calling file
# is newer than <file>.
function(somnara_plan_tests)
  cmake_parse_arguments(ARG "" "EXECUTABLE;WORKING_DIR;LABEL;SANITIZED;CTEST_FILE" "" ${ARGN})
  if(NOT EXISTS "${ARG_EXECUTABLE}")
    get_filename_component(program "${ARG_EXECUTABLE}" NAME)
    add_test("${program}_NOT_BUILT" "${ARG_EXECUTABLE}")
    return()
  endif()
  if(EXISTS "${ARG_CTEST_FILE}" AND "${ARG_CTEST_FILE}" IS_NEWER_THAN "${ARG_EXECUTABLE}"
     AND "${ARG_CTEST_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
     AND "${ARG_CTEST_FILE}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
    include("${ARG_CTEST_FILE}")
    return()
  endif()

  get_filename_component(program "${ARG_EXECUTABLE}" NAME)
  execute_process(COMMAND "${ARG_EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${ARG_WORKING_DIR}" TIMEOUT 120
    RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE listing_err)
  # Properties every entry carries; bracket arguments keep any character of the folder.
  set(common "WORKING_DIRECTORY [==[${ARG_WORKING_DIR}]==] LABELS ${ARG_LABEL} ENVIRONMENT TZ=Asia/Ho_Chi_Minh")
  if(NOT rc EQUAL 0)
    # A program that cannot even list its cases is one failing entry that shows why.
    file(WRITE "${ARG_CTEST_FILE}"
      "add_test([==[${program}_cannot_list_its_tests]==] [==[${ARG_EXECUTABLE}]==] --gtest_list_tests)\n"
      "set_tests_properties([==[${program}_cannot_list_its_tests]==] PROPERTIES ${common})\n")
    include("${ARG_CTEST_FILE}")
    return()
  endif()

  # Value comments ("  # GetParam() = ...") may hold any character: dropped before splitting lines.
  string(REGEX REPLACE "[ ]*#[^\n]*" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  list(LENGTH SOMNARA_TEST_PLAN plan_len)
  math(EXPR plan_last "${plan_len} - 1")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set(together_${suite} "")
      set(alone_${suite} "")
    elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
      set(name "${suite}.${CMAKE_MATCH_1}")
      if(name MATCHES "(^|\\.)DISABLED_")
        continue()
      endif()
      set(row "")
      foreach(i RANGE 0 ${plan_last} 4)
        list(GET SOMNARA_TEST_PLAN ${i} pattern)
        if(name MATCHES "${pattern}")
          set(row ${i})
          break()
        endif()
      endforeach()
      if(row STREQUAL "")
        list(APPEND together_${suite} "${name}")
      else()
        if(ARG_SANITIZED)
          math(EXPR share_at "${row} + 2")
        else()
          math(EXPR share_at "${row} + 1")
        endif()
        math(EXPR seconds_at "${row} + 3")
        list(GET SOMNARA_TEST_PLAN ${share_at} share)
        list(GET SOMNARA_TEST_PLAN ${seconds_at} seconds)
        list(APPEND alone_${suite} "${name}")
        set(share_${name} ${share})
        set(seconds_${name} ${seconds})
      endif()
    endif()
  endforeach()

  set(out "")
  set(single_cases "")
  foreach(suite IN LISTS suites)
    list(LENGTH together_${suite} n_together)
    if(n_together EQUAL 1)
      list(APPEND single_cases "${together_${suite}}")
    elseif(n_together GREATER 1)
      # The suite's cases minus those that run on their own.
      set(filter "${suite}.*")
      list(LENGTH alone_${suite} n_alone)
      if(n_alone GREATER 0)
        list(JOIN alone_${suite} ":" excluded)
        string(APPEND filter "-${excluded}")
      endif()
      somnara_plan_entry(out "${suite}.*" "${ARG_EXECUTABLE}" "${filter}" "${common} RESOURCE_GROUPS cpu:4")
    endif()
    foreach(name IN LISTS alone_${suite})
      # A skipped case is reported as skipped; only an entry of one case can say so for all of it.
      set(props "${common} RESOURCE_GROUPS cpu:${share_${name}} COST ${seconds_${name}}")
      string(APPEND props " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
      somnara_plan_entry(out "${name}" "${ARG_EXECUTABLE}" "${name}" "${props}")
    endforeach()
  endforeach()
  # Suites of a single case (left) share one process too.
  list(LENGTH single_cases n_single)
  if(n_single GREATER 0)
    if(n_single EQUAL 1)
      set(entry "${single_cases}")
    else()
      set(entry "${program}.single_case_suites")
    endif()
    list(JOIN single_cases ":" filter)
    somnara_plan_entry(out "${entry}" "${ARG_EXECUTABLE}" "${filter}" "${common} RESOURCE_GROUPS cpu:4")
  endif()
  file(WRITE "${ARG_CTEST_FILE}" "${out}")
  include("${ARG_CTEST_FILE}")
endfunction()
