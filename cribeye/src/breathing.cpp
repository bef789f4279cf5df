// Breathing without contact: a small region over the infant's chest brightens and darkens a little
// with every breath. One grey sample per frame, the last 8 s of them band-passed to the breathing
// band and autocorrelated, give the breath period; a chest that shows no breath for more than 25 s
// after its last breath while it moves no more than the picture's noise raises the apnoea alarm.
//
// Only the chest may move that signal. Two other things change a region's mean grey by far more
// than a breath's share of the flatness limits, and both came with the picture of a baby who had
// stopped breathing:
// - the region itself: it is placed from the pose keypoints of each frame, and they wander by a
//   pixel or more while nothing moves (the network answers each new coding of the picture a little
//   differently). On a patterned chest one pixel moves the mean by about 0.1 grey level, against a
//   flatness limit of 0.015 (recorded with the scene camera: 0.07-0.09 spread over a still window).
//   So each reading adds the change since the previous reading as measured inside the previous
//   reading's region, and where the region now lies only decides where the next change is measured;
// - the stream's coding: the picture is coded afresh at every key frame and refined in the pictures
//   just after it, which shifts a still region by up to 0.2 grey level for a whole key-frame
//   interval, once every 1-4 s as cameras send them: inside the breathing band. The changes across
//   a key frame and its refinements are left out; the stream says where they are.
// The 25 s run from the last breath itself (its top in the band-passed signal), not from the
// analysis that recognised it: the 8 s window goes on showing the last breaths for some seconds.
//
// A real camera adds sensor noise to every picture (2-4 grey levels in a dim nursery), which moves the
// region's mean grey by a few hundredths of a level on every frame. Band-passed, such noise looks like
// a weak breath of about 40 a minute and is never flat, so fixed limits read a still baby as breathing
// for good. Each window is judged against its own noise instead (ChestWindow): a breath where the
// in-band movement stands clearly above the noise floor over the whole window, a still chest where
// the in-band movement of the last seconds' windows is no larger than noise alone gives there.
//
// A faint breath (a pixel or so of rise on a small or far baby) hardly moves the region's mean grey,
// which changes only by the texture crossing the region's border: under a camera's noise such a
// breath was lost, the baby shown with no rate and the apnoea alarm raised while it breathed. So the
// chest is read twice: its mean grey, and how far its picture has moved against a reference picture
// of a region held in place (across and along the picture). Each series is judged against its own
// noise alike; a breath in either direction of the movement is a breath. Where the movement can be
// measured it alone says whether the chest is still, and a breath the grey level alone shows must
// stand further clear of its noise; where the movement has lately shown this baby's breath and now
// lies still, such a breath counts for nothing. Elsewhere the grey level counts as before.
#include "cribeye/vision_tracker.hpp"

#include "common/dsp.hpp"
#include "common/pynum.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace somnara {

namespace {
constexpr double kChestSeen = 0.2;          // keypoint confidence above which it counts as seen
// The last body box stands in for missing shoulders, and the last chest region for a baby the
// detectors miss, this long after a sighting.
constexpr double kFallbackSeconds = 3.0;
constexpr double kWindowSeconds = 8.0;
constexpr int kSampleSide = 96;
constexpr size_t kMinSamples = 28;
constexpr double kLeastSampleRate = 4.0;  // samples a second a window needs for the breath to be read
constexpr double kMovingMotion = 18.0;      // fixed: the chest of a moving baby says nothing
constexpr double kBreathTimeout = 5.0;
// How long after a breath a chest that moves, short of a rate, is said to breathe softly: the last
// breath's top lies up to 2 s past a stop (the band-pass's echo of the breath begun), and nothing
// after a stop may be called a breath from 10 s on.
constexpr double kSoftBreathSeconds = 8.0;
constexpr double kApnoeaSeconds = 25.0;
constexpr size_t kApnoeaMinSamples = 35;
// A machine that analyses 4.0-4.4 pictures a second never gathers 35 samples in the window, though
// it reads the breath: there a window that spans this much of the 8 s with the samples and rate the
// breath analysis needs (kMinSamples, kLeastSampleRate) serves the apnoea test as well.
constexpr double kApnoeaSlowSpan = 7.0;
constexpr double kApnoeaFlatStd = 0.015;
// Gates of a window too flat to read (noise-free pictures): detrended samples, band-passed signal.
constexpr double kFlatSpread = 0.035;
constexpr double kFlatInBand = 0.02;
// The band-passed signal's autocorrelation at the breath period.
constexpr double kPeriodicity = 0.22;
// The noise floor: at least this many readings that bend away from their neighbours' mean, their
// median bend times this (a normal spread's median absolute value is 0.6745 of it).
constexpr size_t kMinNoiseBends = 8;
// The least noise floor: what a still picture's coding alone gives where the camera adds little
// noise of its own (most readings then repeat the one before and leave too few bends to measure).
constexpr double kNoiseFloor = 0.03;
constexpr double kMedianToSpread = 1.4826;
// In-band movement against the noise floor (both as spreads), from chest readings the host recorded on
// the scene camera (sensor noise 2-4 grey levels, some with a drift of 8 % over a minute; babies at
// 0.3 and 0.6 scale, 1280 x 720 and 1920 x 1080, key frames every 15 and 30 pictures; 5-10 frames a
// second analysed). A still chest's single windows reached 0.97-1.50 at most; a breathing chest's
// stood at 2.2-2.7 (median) for a 3 px breath and a 1.5 px one on the larger baby. A breath must
// also hold over the whole window: each half at least kHalfOverNoise of the noise floor and
// kHalfShare of the other half (a window still holding the last breaths before a stop is not one).
constexpr double kBreathOverNoise = 1.5;
// Where the chest's movement is measured and shows no breath, the grey level's breath must stand this
// far clear of its noise: a still chest's windows reached 1.5 times the floor, and a breath that shows
// only as shading (a smooth gradient of light lifted by the chest) stands many times clear of it.
constexpr double kGreyAloneOverNoise = 2.5;
constexpr double kHalfOverNoise = 0.8;
// The movement's halves against its own floor (what its band-pass leaves out). A still chest's
// movement across the picture once stood 1.51-1.54 times that floor 14 s after a stop (a large baby's
// sleep sack at night, 1080p), its weaker half at 0.83-0.91, and the apnoea alarm came 39 s after
// the stop. Where the movement read a breath at rest in the host's recordings (day and night, 0.3-0.6,
// 720p and 1080p), its weaker half stood at or above 1.0 in all but 21 of 2886 windows, 19 of them on
// the plain sack, whose breath the grey level reads.
constexpr double kMovementHalfOverNoise = 1.0;
constexpr double kHalfShare = 0.4;
// Where the grey level shows the breath and the movement does not stand clear of its noise, an axis
// of the movement at least at its noise floor and more periodic than the grey level still gives the
// rate (see update_breathing_with).
constexpr double kMovementRateOverNoise = 1.0;
// Over kStillSpanSeconds of windows a still chest gave 0.35-0.81 (median), 1.05 at most; a breathing
// one 1.1-2.9 at its lowest, but 0.41-0.74 for a faint breath hardly above the noise (the small baby's
// 1.5 px breath, or a 1.5 px breath at 45 a minute analysed at 5 frames a second). At the 8-10 frames
// a second two cores analyse, a still chest stayed at 0.78-0.82 from 20 s to 33 s after the stop in
// one run (the small baby, noise 3), so 0.7 let the alarm come 38 s after the stop; 0.8 brings every
// recorded stop to 23-27 s. The larger baby's 1.5 px breath at 45 a minute under noise 4 and a drift
// never went below 0.95 in 10 minutes. The small baby's 1.5 px breath at 1920 x 1080 under noise 4
// stays within the noise (0.47 at its lowest) and raised the alarm at rest at 0.7 as well.
constexpr double kStillOverNoise = 0.8;
constexpr double kStillSpanSeconds = 10.0;
// The bars that tell a still chest's movement from a breathing one hold for windows of this many
// readings a second or more. With fewer, the breathing band covers a larger share of what the readings
// can show, and so of the picture's noise, while the movement's floor is measured outside the band.
// Replayed from the pictures of the other make's night camera at 4-5 analysed pictures a second, a
// still chest's movement stood 0.84-1.15 of its floor for most of the stop (the alarm came 38 s after
// it, or not at all), and a window of its noise stood 1.5-1.6 times its floor on single pictures 7-16 s
// after the last breath: taken for a breath, it started the 25 s again and showed a rate.
// Below this rate those bars rise as plain noise's share of the band does (1.5 times at 4.5): the
// stillness of the apnoea test where the picture has shown this baby's breath, a breath in the movement
// after a pause in the breath (unless it repeats as a breath does, see kPauseRepeats), and the movement
// that still says "breathing softly".
constexpr double kStillBarRate = 8.0;
// A breath in the movement after a pause keeps the usual bar where its window repeats at least this well
// (autocorrelation at the breath's lag). The noise taken for a breath after the stops repeated at
// 0.27-0.39; a faint breath at rest on the shared night picture, found on one picture in three at 4.5 a
// second and lost for more than 5 s at times, at 0.55-0.77: under the raised bar it was never found
// again and the picture was said not to show the breath.
constexpr double kPauseRepeats = 0.5;
// A raised apnoea alarm lets go once a breath has been found on pictures that add up to
// kLetGoSeconds within the last kLetGoWithin seconds (see update_breathing_with). A breath that
// comes back is found again on most pictures, though not on every one: a faint one at night came and
// went every second or so, and an alarm that waited for 2 s without a break held through a minute of
// breathing. The still chest's noise read as a breath for moments only: three pictures (0.2 s) 2 s
// after an alarm on a large baby's body, five (spread over 1.2 s, never 1 s of pictures in 3 s) on a
// plain sack at night.
constexpr double kLetGoSeconds = 1.0;
constexpr double kLetGoWithin = 3.0;
// While the alarm holds, a breath that comes back is looked for in the window's later half as well:
// the whole window's breath needs both halves, and with the earlier half still it came 5-13 s after
// the first breath, or later at 5 analysed pictures a second. In the later half a returning breath
// stood 1.5-5 times its noise within 1-2 s, repeating at a breath's period. So, for this, the later
// half counts as a breath where it repeats so and stands this far clear of its noise: the movement's,
// or the grey level's where the movement does not lie still. Over 60 recorded stops (day and night,
// 0.3-0.6, 720p and 1080p), from their alarms on, such pictures and the whole window's breaths
// together never added up to more than 0.4 s in 3 s (at 1.6 times the movement's noise, 0.86 s); 26
// of 34 recorded returns let go within 10 s, the others at 5 analysed pictures a second or fewer.
constexpr double kReturnMovementOverNoise = 1.8;
constexpr double kReturnGreyOverNoise = 2.5;
constexpr double kStillSpanMin = 5.0;
// Whether the picture can tell this baby's breath from its noise, judged on the analysed pictures of
// the last kReadSpan seconds: it can where a breath was found on kLeastReadSeconds' worth of them, or
// where the chest moved clearly (at least kMovingOverNoise of its noise, over the stillness span) on
// kMostlyMoving of those from before the last kApnoeaSeconds: a breath whose rate shows only now and
// then but which keeps the chest clearly off still (after a stop, the still pictures are the last 25
// s). Where the breath comes and goes with the noise, the picture does neither: a large baby in a
// plain sleep sack on a night camera whose illuminator makes cloth glow found it on 4 % of the
// pictures (2.4 s a minute), its chest stood at 0.72-0.81 of its noise (median) while it breathed and
// at 0.61-0.65 after it stopped, and its alarm rang in every minute of breathing. Readable pictures
// found the breath on 10-40 s a minute at rest (day and night, 0.3-0.6); the faint breaths whose rate
// shows only now and then stood at 0.96 or more on 99 % of the pictures while they breathed. Either
// counts only where the breath repeats as a breath does (see kReadPeriodicity and kSteadyShare).
constexpr double kReadSpan = 60.0;
constexpr double kLeastReadSeconds = 6.0;
constexpr double kMovingOverNoise = 0.9;
constexpr double kMostlyMoving = 0.75;
// A breath repeats at one rate for tens of seconds; the picture's noise, band-passed to the breathing
// band, makes "breaths" that wander. A white top on a white sleep sack at night (emulated infrared,
// noise 5, 0.6; three recordings of 5-7 minutes' breathing) shows no breath, yet its noise was found
// as one on up to 6.2 s of a minute, and its chest stood off still on three quarters of the pictures
// at times: either made the picture readable, and the apnoea alarm rang for the breathing baby. So:
// - a breath found counts towards the judgement only where its window's autocorrelation at the
//   breath period reaches kReadPeriodicity. The noise's found "breaths" reached 0.29-0.35 (median),
//   those of the pictures that show the breath 0.43-0.73 (day and night, 0.3-0.6, 4-12 analysed
//   pictures a second). Counted so, the white top's added up to 3.0 s a minute at most (a plain sack
//   on the other make's night picture: 3.4 s), while every recorded stop whose alarm needed the
//   picture readable had 8.6 s or more in the minute before it;
// - a chest off still counts only where it keeps one period: the rates its windows repeat at (the
//   most regular of the grey level and the movement across and along) lie within kSteadyWithin of
//   their median on kSteadyShare of the pictures from before the last kApnoeaSeconds (kSteadyWithin
//   lets the period move by a reading either way: a breath of 30 a minute spans 7 readings or more
//   at 4 analysed pictures a second or more). Where the chest stood off still on three quarters of
//   them, the white top's rates agreed so on 29-86 % of them, the faint breath at 45 a minute whose
//   rate shows only now and then (10 minutes, noise 4 and a drift) on 98-100 %.
constexpr double kReadPeriodicity = 0.3;
constexpr double kSteadyShare = 0.9;
constexpr double kSteadyWithin = 0.15;
// The picture is judged only once this much of it before the last kApnoeaSeconds has been analysed.
constexpr double kReadSpanMin = 20.0;
// A chest told only by its movement (no rate) shows a stop by its stillness falling to the stillness
// bar; that holds where a breathing chest stays clear above it (the faint breaths whose rate shows
// only now and then stood at 0.96 or more on 99 % of the pictures). Where the chest's stillness came
// down to kNoiseDipOverNoise and went back to kMovingOverNoise with no alarm in between, breathing
// and noise look alike there, and for kNoiseDipMemory after that the movement alone does not make the
// picture readable: a white top on a white sleep sack at night (emulated infrared, noise 5, 0.6) read
// no rate and its chest's stillness wandered between 0.5 and 1.7 while the baby breathed; taken as a
// faint breath, the apnoea alarm rang 100 s in and held for good.
constexpr double kNoiseDipOverNoise = 0.85;
constexpr double kNoiseDipMemory = 300.0;
// Where the picture cannot tell the breath, only a chest clearly still raises the apnoea alarm: its
// movement within this share of its noise (or a flat picture). A breathing chest the picture could not
// read stood at 0.51 at its lowest (over the stillness span); a doll or a photograph on a steady camera
// lies at 0.
constexpr double kClearlyStillOverNoise = 0.45;
constexpr size_t kReportSamples = 300;
// The pictures a key frame and its refinements take. On the scene camera's still picture (x264, key
// frames every 15, 30 or 60 pictures) the chest's grey changed by 0.03-0.14 on average (up to 0.22)
// from the key frame to the third picture after it, by 0.002-0.01 in the next two, and by 0.0002 at
// most in every later picture.
constexpr int kRefreshPictures = 6;
// An infrared camera's night picture (no colour) keeps every reading, refresh or not. Lit by the
// camera's own lamps, it has no daylight drifting across it, which the refresh turned into steps a
// still chest's level climbed by; the refresh of its sensor's noise steps the level at random, which
// the window's fit and band-pass leave as noise. There, leaving the refresh out took 40 % of each
// second's readings (key frames every second) out of the faint breath of a large baby's plain sleep
// sack: in four runs on the running host (night, noise 5, 720p and 1080p) a rate within 5 of the
// truth in 31-42 % of the reads, and the apnoea alarm at rest in two. Their readings replayed with
// every one kept gave 78-93 % and no alarm at rest, and all seven recorded night stops raised the
// alarm 15-26 s after the stop.
// With key frames closer than this, every picture is coded afresh and there is no refresh to leave
// out (leaving it out would leave out most of the breathing).
constexpr int kMinKeyInterval = 2 * kRefreshPictures;
// A breath peak: a local top of the band-passed signal at least this share of the window's highest.
constexpr double kPeakShare = 0.5;
// The chest's movement. A breath lifts the chest and whatever lies on it by a pixel or two, which
// moves the region's mean grey only through the little texture crossing its border, while the shift
// of the whole region's picture uses every edge inside it. The region is shrunk to kShiftSide x
// kShiftSide and aligned with a reference picture of it (enhanced correlation, translation only):
// on the scene camera's baby under noise 4, a still chest's shift wandered by 0.02 of a pixel, where
// the picture's shift by phase correlation jumped by whole pixels now and then.
constexpr int kShiftSide = 64;
constexpr int kShiftIterations = 30;
constexpr double kShiftEpsilon = 1e-4;
// The reference stays while the keypoints' region stays near it: its centre within this share of the
// held region's smaller side, its width and height within this share of the held one's. The
// keypoints wander by a pixel or more on a still baby; a reference taken afresh each time would make
// the readings a sum of frame-to-frame changes, whose noise adds up into a slow wander in the band.
constexpr double kHoldShare = 0.25;
// A shift this large (sample's pixels) is the baby moving, not breathing: the reference starts afresh.
constexpr double kShiftRestart = 8.0;
// The movement's least noise floor (sample's pixels). Each key frame codes the camera's noise afresh
// and moves where a still chest aligns by 0.02-0.04 of a pixel at once, once a key-frame interval (a
// sawtooth at 60 a minute with key frames every second): in the band, and as large as the jitter left
// out of it, so a still chest stayed at 0.8-0.95 of that floor for half a minute after a stop. A
// breath of even half a pixel moves the sample by ten times this.
constexpr double kShiftNoiseFloor = 0.05;
// A reference whose grey spreads less than this (grey levels) has nothing to align.
constexpr double kLeastTexture = 1.0;
// Where the movement was measured in this share of the window's readings at least, the movement
// alone says whether the chest is still, and the grey level's breath must stand kGreyAloneOverNoise
// clear of its noise. Under a camera's noise the grey level of a small or far chest read a still
// chest's noise as a breath now and then (up to 1.5 times its floor in single windows) and stayed at
// 0.8-1.0 of its floor for a minute after a stop, while the movement lay at 0.3-0.7; where the
// movement cannot be measured (a region without texture to align) the grey level decides as before.
constexpr double kMeasuredShare = 0.8;
// Under a slow change of light the camera's coding updates the picture's blocks in steps, which swung
// a still chest's grey level to 2-3 times its floor, in the band, for half a minute after a stop,
// while the movement lay at 0.2-0.8 of its own floor: such a grey-level breath is not taken where a
// movement that has shown this baby's breath, at most this long ago, lies still over the same window
// (the stillness of the last seconds' windows reaches 18 s back and let one such swing pass 17 s after
// a stop; a single window's movement stood above 0.8 of its floor in every window from 20 s on of
// the recorded rests where it showed the breath, and below 0.5 in every window from 9 s after their
// stops). A movement that has not shown it may be blind to it, and then a grey-level breath still
// counts: a region lying mostly on a patterned sheet below the chest is held still by the sheet while
// the chest's edge moves into it (on a wooden crib's dotted sheet the movement showed a 3 px breath in
// 0 and 9 % of the windows of two rests, while the grey level read it).
constexpr double kVouchSeconds = 60.0;
// Plain cloth. On recorded camera pictures (day and night, noise 3-5) a chest region on a plain sleep
// sack or a plain white shirt sloped 0.21-0.58 grey levels a pixel along the body (structure_along),
// on patterned clothes, skin and collars 0.93-13.8; the 3 px breath of a large baby in a plain sack
// then showed a rate in 19 % of the reads of its last 10 s, read at the neckline in all of them.
// Plain cloth is entered below kPlainEnter and left above kPlainLeave.
constexpr double kPlainEnter = 0.75;
constexpr double kPlainLeave = 0.9;
// The neckline region: centred this share of the shoulders' distance below their middle, half sides
// this share of it; the distance taken at most this large (a close camera's shoulders).
constexpr double kNecklineOffset = 0.05;
constexpr double kNecklineHalf = 0.2;
constexpr double kNecklineShoulders = 320.0;

double clampd(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

cv::Point2d centre_of(const cv::Rect& r) { return {r.x + 0.5 * r.width, r.y + 0.5 * r.height}; }

double population_std(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  double acc = 0.0;
  for (double x : v) acc += (x - mean) * (x - mean);
  return std::sqrt(acc / static_cast<double>(v.size()));
}

// Mean grey of the region, shrunk to kSampleSide x kSampleSide and blurred. The whole region counts:
// a breath shows as the chest's edges and shading moving inside it, and the mean grey of only the
// pixels coloured like the region's middle is blind to that (on the scene camera's baby, a region on
// the dark collar moved 0.1 grey level with a 1.5 px breath, the whole region 3.7).
double chest_sample(const cv::Mat& region) {
  cv::Mat small, blurred, grey;
  cv::resize(region, small, cv::Size(kSampleSide, kSampleSide));
  cv::GaussianBlur(small, blurred, cv::Size(5, 5), 0);
  cv::cvtColor(blurred, grey, cv::COLOR_BGR2GRAY);
  return cv::mean(grey)[0];
}

// Whether a reference picture has anything to align: a region of one flat grey (a plain sheet) has
// not, and aligning it fails at once (and costs ten times an alignment that works).
bool reference_has_texture(const cv::Mat& reference) {
  cv::Scalar mean, spread;
  cv::meanStdDev(reference, mean, spread);
  return spread[0] >= kLeastTexture;
}

// The region's picture for the movement: grey, kShiftSide x kShiftSide, blurred against the noise.
cv::Mat motion_sample(const cv::Mat& region) {
  cv::Mat small, grey, blurred, out;
  cv::resize(region, small, cv::Size(kShiftSide, kShiftSide), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(grey, blurred, cv::Size(5, 5), 0);
  blurred.convertTo(out, CV_32F);
  return out;
}

// How much a chest region's picture changes along the body (`u`, towards the feet), where a breath
// moves it: the root mean square of the grey level's slope in that direction, in grey levels per pixel
// of the movement's sample (kShiftSide across, blurred as it is).
double structure_along(const cv::Mat& frame, const cv::Rect& region, cv::Point2d u) {
  const cv::Rect r = region & cv::Rect(0, 0, frame.cols, frame.rows);
  if (r.width < 4 || r.height < 4) return 0.0;
  cv::Mat dx, dy;
  const cv::Mat sample = motion_sample(frame(r));
  cv::Sobel(sample, dx, CV_32F, 1, 0, 3, 1.0 / 8);
  cv::Sobel(sample, dy, CV_32F, 0, 1, 3, 1.0 / 8);
  const cv::Mat slope = dx * u.x + dy * u.y;
  return std::sqrt(cv::mean(slope.mul(slope))[0]);
}

// Whether the coding refreshed the picture between two readings: a key frame or one of the pictures
// just after it lies among the pictures after `before` up to `now`. A place the stream did not give
// never counts; a picture numbered lower than the one before belongs to a new connection, whose
// pictures are not compared with the old one's.
bool coding_refreshed_between(const FrameCoding& before, const FrameCoding& now) {
  if (before.picture < 0 || now.picture < 0 || now.since_key < 0) return false;
  if (now.picture <= before.picture) return true;
  if (now.key_interval < kMinKeyInterval) return false;
  return now.since_key < kRefreshPictures + (now.picture - before.picture) - 1;
}

// Whether a key frame itself lies among the pictures after `before` up to `now` (not the pictures
// that refine it); unknown places and a new connection never count.
bool key_frame_between(const FrameCoding& before, const FrameCoding& now) {
  if (before.picture < 0 || now.picture < 0 || now.since_key < 0 || now.picture <= before.picture) return false;
  return now.key_interval >= kMinKeyInterval && now.since_key < now.picture - before.picture;
}

// When the last breath happened: the latest local top of the band-passed signal that reaches
// kPeakShare of the window's highest value; `fallback` when there is none.
double last_breath_peak(const std::vector<double>& filtered, const std::deque<std::pair<double, double>>& history,
                        double fallback) {
  if (filtered.size() < 3) return fallback;
  const double top = *std::max_element(filtered.begin(), filtered.end());
  for (size_t i = filtered.size() - 2; i >= 1; --i)
    if (filtered[i] >= filtered[i - 1] && filtered[i] >= filtered[i + 1] && filtered[i] >= kPeakShare * top)
      return history[i].first;
  return fallback;
}
// Solves the 3 x 3 system held in m (its fourth column the right-hand side) by Gaussian elimination
// with partial pivoting; false when it is singular.
bool solve3(double m[3][4], double out[3]) {
  for (int c = 0; c < 3; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 3; ++r)
      if (std::abs(m[r][c]) > std::abs(m[pivot][c])) pivot = r;
    if (std::abs(m[pivot][c]) < 1e-12) return false;
    std::swap(m[c], m[pivot]);
    for (int r = c + 1; r < 3; ++r) {
      const double f = m[r][c] / m[c][c];
      for (int k = c; k < 4; ++k) m[r][k] -= f * m[c][k];
    }
  }
  for (int r = 2; r >= 0; --r) {
    double v = m[r][3];
    for (int k = r + 1; k < 3; ++k) v -= m[r][k] * out[k];
    out[r] = v / m[r][r];
  }
  return true;
}

// The 8 s window as the breath and apnoea tests read it. The chest signal is judged against its own
// noise: a camera's sensor noise moves the region's mean grey by a few hundredths of a level on every
// frame, and band-passed to the breathing band such noise alone looks like a weak, wandering breath
// (its autocorrelation passes the periodicity limit in a good share of windows).
// - A slow light drift is taken out first (a straight line and a bend through the window's samples).
// - The noise floor is the spread of each reading's bend away from the mean of its two neighbours
//   (robust: from the median bend), over readings the coding did not hold, and never below
//   kNoiseFloor. A breath of 28-75 a minute is nearly straight over three frames and bends little;
//   noise bends every reading fully.
// - The in-band movement is the spread of the band-passed signal; compared with the noise floor it
//   says whether a breath stands clearly above what noise alone gives, and, for the apnoea test,
//   whether the chest moves more than noise alone would make it.
struct ChestWindow {
  double fps = 0.0;
  double spread = 0.0;      // population standard deviation of the detrended samples
  double noise = 0.0;       // spread of a reading's bend from its neighbours' mean, at least kNoiseFloor
  double in_band = 0.0;     // population standard deviation of the band-passed signal
  double weaker_half = 0.0;    // the same over the window's weaker half
  double stronger_half = 0.0;  // and over its stronger half
  double latest_half = 0.0;    // and over its later half
  std::vector<double> filtered;

  // A breath: its in-band movement clearly above the noise floor, over each half of the window.
  // `over_noise`: how many times the noise floor the in-band movement must reach; `half_over_noise`:
  // and each half.
  bool breath_clear_of_noise(double over_noise, double half_over_noise) const {
    return in_band >= over_noise * noise && weaker_half >= half_over_noise * noise &&
           weaker_half >= kHalfShare * stronger_half;
  }
};

// Where a window's noise floor comes from. The grey level's from the readings' bends (a breath of
// 28-75 a minute bends little over three frames). Not so the movement's: a breath the camera's coding
// moves in steps (it holds a moving region for a picture or two, then moves it a pixel at once) bends
// most at every step, and its bends read as noise several times the breath's own size; a small baby's
// 1.5 px breath at 1920 x 1080 then never stood clear of its floor and its stop never looked still. So
// the movement's floor is the spread of what the band-pass leaves out (the picture's jitter, above
// and below the band, and the steps' sharp edges): a step-moved breath's in-band spread stood at 2-3
// times it on the host's recordings, a still chest's at 0.4-0.7.
enum class NoiseFrom { kBends, kOutOfBand };

// The breathing band's edges for a window of `fps` readings a second, as fractions of half that rate.
std::pair<double, double> band_cuts(double fps) {
  const double nyq = 0.5 * fps;
  const double low_cut = std::max(0.05, std::min(0.46 / nyq, 0.85));
  return {low_cut, std::max(low_cut + 0.08, std::min(1.42 / nyq, 0.95))};
}

// How far the in-band spread of a window of nothing but noise the same at every frequency (a sensor's)
// stands over the floor measured outside the band: the band's share of the spectrum against the rest's.
double plain_noise_over_floor(double fps) {
  const auto [low_cut, high_cut] = band_cuts(fps);
  const double share = std::clamp(high_cut - low_cut, 0.0, 0.99);
  return std::sqrt(share / (1.0 - share));
}

// How many times the movement bars stand at `fps` readings a second (see kStillBarRate): 1 at that rate
// and above.
double low_rate_allowance(double fps) {
  if (!(fps > 0.0)) return 1.0;
  return std::max(1.0, plain_noise_over_floor(fps) / plain_noise_over_floor(kStillBarRate));
}

// `least_noise`: the noise floor never goes below it (see kNoiseFloor).
ChestWindow analyse_chest_window(const std::deque<std::pair<double, double>>& history, double least_noise,
                                 NoiseFrom noise_from) {
  ChestWindow w;
  const size_t n = history.size();
  if (n < 2) return w;
  const double duration = history.back().first - history.front().first;
  w.fps = static_cast<double>(n) / std::max(1.0, duration);
  // The drift's straight line runs in measured time: the level moves only across the readings that
  // changed it (a reading the coding held repeats the one before), so a drift climbs between key
  // frames and stands still across them, a staircase in clock time with the key frames' period.
  std::vector<double> measured(n, 0.0);
  for (size_t i = 1; i < n; ++i)
    measured[i] = measured[i - 1] + (history[i].second != history[i - 1].second ? history[i].first - history[i - 1].first : 0.0);
  // A straight line and a bend (a drift over a minute bends within 8 s): least squares in measured
  // time, centred and scaled for a well-conditioned 3 x 3 system.
  const double mid = 0.5 * measured.back(), span = std::max(0.5 * measured.back(), 1e-9);
  double m[3][4] = {};
  for (size_t i = 0; i < n; ++i) {
    const double x = (measured[i] - mid) / span, p[3] = {1.0, x, x * x};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += p[r] * p[c];
      m[r][3] += p[r] * history[i].second;
    }
  }
  double coef[3] = {0.0, 0.0, 0.0};
  if (!solve3(m, coef)) coef[0] = m[0][3] / static_cast<double>(n);  // nothing changed: the mean
  std::vector<double> sig;
  sig.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = (measured[i] - mid) / span;
    sig.push_back(history[i].second - coef[0] - coef[1] * x - coef[2] * x * x);
  }
  w.spread = population_std(sig);

  const auto [low_cut, high_cut] = band_cuts(w.fps);
  try {
    w.filtered = dsp::filtfilt(dsp::butter_bandpass_ba(3, low_cut, high_cut), sig);
  } catch (const std::exception&) {
    w.filtered = sig;  // a filter that cannot run leaves the signal as it is
  }
  w.in_band = population_std(w.filtered);
  const auto half = w.filtered.begin() + static_cast<long>(w.filtered.size() / 2);
  const double first = population_std({w.filtered.begin(), half}), second = population_std({half, w.filtered.end()});
  w.weaker_half = std::min(first, second);
  w.latest_half = second;
  w.stronger_half = std::max(first, second);

  if (noise_from == NoiseFrom::kOutOfBand) {
    // w.filtered has the samples' length whether the filter ran or not.
    std::vector<double> rest(n);
    for (size_t i = 0; i < n; ++i) rest[i] = sig[i] - w.filtered[i];
    w.noise = population_std(rest);
  } else {
    // A reading the coding held (the same value as the one before) says nothing about noise.
    std::vector<double> bends;
    bends.reserve(n);
    for (size_t i = 1; i + 1 < n; ++i) {
      if (history[i].second == history[i - 1].second || history[i + 1].second == history[i].second) continue;
      // From the straight line through the two neighbours at this reading's time (frames come unevenly).
      const double before = history[i].first - history[i - 1].first, after = history[i + 1].first - history[i].first;
      if (!(before + after > 0.0)) continue;
      bends.push_back(std::abs(sig[i] - (sig[i - 1] * after + sig[i + 1] * before) / (before + after)));
    }
    if (bends.size() >= kMinNoiseBends) {
      std::nth_element(bends.begin(), bends.begin() + static_cast<long>(bends.size() / 2), bends.end());
      w.noise = kMedianToSpread * bends[bends.size() / 2];
    }
  }
  w.noise = std::max(w.noise, least_noise);
  return w;
}

// One axis of the chest's movement as a series like the grey level's.
std::deque<std::pair<double, double>> motion_axis(const std::deque<std::array<double, 6>>& motion, size_t axis) {
  std::deque<std::pair<double, double>> out;
  for (const auto& m : motion) out.emplace_back(m[0], m[axis]);
  return out;
}

// The breath period a window shows: the lag (in readings) where the band-passed signal's
// autocorrelation peaks within 28-86 a minute, and that autocorrelation; none when the window is too
// short for that range.
// The sum of the band-passed signal's products with itself `lag` readings later.
double lag_product_sum(const std::vector<double>& f, size_t lag) {
  double sum = 0.0;
  for (size_t i = 0; i + lag < f.size(); ++i) sum += f[i + lag] * f[i];
  return sum;
}

std::optional<std::pair<int, double>> breath_lag(const ChestWindow& w) {
  const size_t n = w.filtered.size();
  const int min_lag = std::max(2, static_cast<int>(py_int(0.7 * w.fps)));
  const int max_lag = std::min(static_cast<int>(n) - 1, static_cast<int>(py_int(2.14 * w.fps)));
  if (min_lag >= max_lag) return std::nullopt;
  // Only the searched lags are needed, each against the product sum at lag 0.
  const double norm = lag_product_sum(w.filtered, 0) + 0.000001;
  const auto ac = [&](int lag) { return lag_product_sum(w.filtered, static_cast<size_t>(lag)) / norm; };
  int best_lag = min_lag;
  double best = ac(min_lag);
  for (int lag = min_lag + 1; lag < max_lag; ++lag)
    if (const double v = ac(lag); v > best) best_lag = lag, best = v;
  return std::pair<int, double>{best_lag, best};
}

// The breath period between whole readings: the peak of a parabola through the autocorrelation at
// `lag` and its two neighbours. A whole lag is coarse where few pictures are analysed: at 4.5 a
// second a breath of 30 a minute lies between lags of 8 and 9 readings, read as 33.8 or 30.0.
double refined_lag(const ChestWindow& w, int lag) {
  const size_t n = w.filtered.size();
  if (lag < 1 || static_cast<size_t>(lag) + 1 >= n) return lag;
  // Each lag's mean product: the plain sum has fewer terms at each longer lag, which tilts the
  // parabola towards the shorter one.
  const auto ac = [&](size_t l) { return lag_product_sum(w.filtered, l) / static_cast<double>(n - l); };
  const double before = ac(static_cast<size_t>(lag) - 1), at = ac(static_cast<size_t>(lag)),
               after = ac(static_cast<size_t>(lag) + 1);
  const double bend = before - 2.0 * at + after;
  if (!(bend < 0.0)) return lag;  // not a peak: the whole lag stands
  return lag + std::clamp(0.5 * (before - after) / bend, -0.5, 0.5);
}

// Whether the in-band movement stays within kStillOverNoise of the noise floor (both squared and summed
// over the stillness span's windows).
bool still_against_noise(double in_band, double noise) { return in_band <= kStillOverNoise * kStillOverNoise * noise; }

// For measuring: with SOMNARA_CHEST_READINGS naming a file, every chest reading the host takes is
// appended to it, one line a frame (wall time, value, value in the previous region or '-', picture,
// pictures since the key frame, key-frame interval, smoothed motion, then the movement since the
// previous reading across and along when there is one; 'none' for a frame without a region), the form
// the recorded-readings tests replay. Unset: nothing is written.
void record_chest_reading(double now_t, const std::optional<ChestReading>& r, double motion) {
  static std::FILE* const out = [] {
    const char* path = std::getenv("SOMNARA_CHEST_READINGS");
    return path && *path ? std::fopen(path, "a") : nullptr;
  }();
  if (!out) return;
  if (!r) {
    std::fprintf(out, "%.3f none\n", now_t);
  } else {
    char previous[32] = "-";
    if (r->in_previous_region) std::snprintf(previous, sizeof previous, "%.4f", *r->in_previous_region);
    std::fprintf(out, "%.3f %.4f %s %lld %d %d %.2f", now_t, r->value, previous,
                 static_cast<long long>(r->coding.picture), r->coding.since_key, r->coding.key_interval, motion);
    if (r->moved) std::fprintf(out, " %.4f %.4f", r->moved->x, r->moved->y);
    std::fputc('\n', out);
  }
  std::fflush(out);
}

// Whether the window holds fewer readings, or a lower rate of them, than the breath analysis needs,
// once it has run for most of its 8 s (from its first reading); none while it is younger. `rate` gets
// the window's readings a second.
std::optional<bool> too_few_readings(const std::deque<std::pair<double, double>>& history, double now_t, double& rate) {
  if (history.empty() || now_t - history.front().first < kApnoeaSlowSpan) return std::nullopt;
  rate = static_cast<double>(history.size()) / std::max(1.0, history.back().first - history.front().first);
  return history.size() < kMinSamples || rate < kLeastSampleRate;
}
}  // namespace

std::optional<std::array<int, 4>> VisionTracker::_extract_breathing_roi(const std::vector<cv::Point2d>& kpts_xy,
                                                                        const std::vector<double>& kpts_conf, int h,
                                                                        int w, const cv::Mat& frame) {
  const bool have_kpts = !kpts_xy.empty() && !kpts_conf.empty();
  if (have_kpts && (kpts_xy.size() < static_cast<size_t>(kKeypointCount) ||
                    kpts_conf.size() < static_cast<size_t>(kKeypointCount)))
    throw std::invalid_argument("chest region needs 17 keypoints");
  const auto seen = [&](int k) { return kpts_conf[static_cast<size_t>(k)] > kChestSeen; };
  const auto at = [&](int k) { return kpts_xy[static_cast<size_t>(k)]; };

  if (have_kpts && seen(kLeftShoulder) && seen(kRightShoulder)) {
    const cv::Point2d ls = at(kLeftShoulder), rs = at(kRightShoulder);
    const cv::Point2d s_mid = (ls + rs) * 0.5;
    const double shoulder_dist = std::hypot(rs.x - ls.x, rs.y - ls.y);
    const double sw = clampd(shoulder_dist, 28.0, 120.0);
    const bool has_hips = seen(kLeftHip) && seen(kRightHip);
    cv::Point2d spine_v;
    double norm_v = 0.0;
    if (has_hips) {
      spine_v = (at(kLeftHip) + at(kRightHip)) * 0.5 - s_mid;
      norm_v = std::hypot(spine_v.x, spine_v.y);
    }
    cv::Point2d u, n_vec, torso_c;
    double half_w, half_h;
    if (has_hips && norm_v > 20.0) {
      // Along the spine. A face turned away or sideways shows the chest further down the back.
      u = spine_v / norm_v;
      n_vec = cv::Point2d(-u.y, u.x);
      const double face_conf = (kpts_conf[kNose] + kpts_conf[kLeftEye] + kpts_conf[kRightEye]) / 3.0;
      const bool prone_or_lateral =
          face_conf < 0.22 || std::abs(kpts_conf[kLeftEye] - kpts_conf[kRightEye]) > 0.35;
      double d1, d2;
      if (prone_or_lateral) {
        d1 = 0.35 * norm_v, d2 = 1.1 * norm_v;
        half_w = clampd(sw * 0.26, 14.0, 30.0);
      } else {
        d1 = 0.2 * norm_v, d2 = 0.85 * norm_v;
        half_w = clampd(sw * 0.28, 14.0, 32.0);
      }
      half_h = (d2 - d1) * 0.5;
      torso_c = s_mid + u * ((d1 + d2) * 0.5);
    } else {
      // Across the shoulders, the chest on the side away from the head.
      n_vec = (rs - ls) / std::max(shoulder_dist, 0.0001);
      u = cv::Point2d(-n_vec.y, n_vec.x);
      cv::Point2d head_sum(0, 0);
      int n_head = 0;
      for (int k = kNose; k <= kRightEar; ++k)
        if (seen(k)) head_sum += at(k), ++n_head;
      if (n_head > 0) {
        const cv::Point2d head_mid = head_sum / n_head;
        if (u.dot(s_mid - head_mid) < 0) u = -u;
      }
      torso_c = s_mid + u * (sw * 0.5);
      half_w = clampd(sw * 0.28, 14.0, 32.0);
      half_h = clampd(sw * 0.3, 14.0, 32.0);
    }
    // The region's corners in whole pixels, and the rectangle [x1, y1, x2, y2) they span in the picture.
    const auto corners = [&] {
      std::vector<cv::Point> poly;
      for (const cv::Point2d& p : {torso_c - n_vec * half_w - u * half_h, torso_c + n_vec * half_w - u * half_h,
                                   torso_c + n_vec * half_w + u * half_h, torso_c - n_vec * half_w + u * half_h})
        poly.emplace_back(trunc_pixel(p.x), trunc_pixel(p.y));
      return poly;
    };
    const auto span = [&](const std::vector<cv::Point>& poly) {
      int minx = poly[0].x, maxx = poly[0].x, miny = poly[0].y, maxy = poly[0].y;
      for (const cv::Point& p : poly) {
        minx = std::min(minx, p.x), maxx = std::max(maxx, p.x);
        miny = std::min(miny, p.y), maxy = std::max(maxy, p.y);
      }
      return std::array<int, 4>{std::max(0, minx), std::max(0, miny), std::min(w, maxx), std::min(h, maxy)};
    };
    // A chest on plain cloth (a sleep sack, a plain shirt) shows a breath hardly at all: its picture
    // barely changes when it rises. The neckline, where the cloth meets the collar or the skin, rises
    // with it and shows it clearly; there the chest is read instead.
    if (!frame.empty()) {
      const auto [x1, y1, x2, y2] = span(corners());
      const double along = structure_along(frame, cv::Rect(cv::Point(x1, y1), cv::Point(x2, y2)), u);
      chest_on_plain_cloth_ = chest_on_plain_cloth_ ? along < kPlainLeave : along < kPlainEnter;
      if (chest_on_plain_cloth_) {
        const double side = std::min(shoulder_dist, kNecklineShoulders);
        torso_c = s_mid + u * (kNecklineOffset * side);
        half_w = half_h = clampd(kNecklineHalf * side, 14.0, 64.0);
      }
    }
    last_chest_poly = corners();
    return span(*last_chest_poly);
  }

  last_chest_poly.reset();
  const std::optional<std::array<double, 4>> box = last_baby_box.get();
  if (box && clock_->now() - baby_last_seen_time.load() < kFallbackSeconds) {
    const auto [x1, y1, x2, y2] = *box;
    const int bx = trunc_pixel((x1 + x2) / 2.0), by = trunc_pixel((y1 + y2) / 2.0);
    const int rw = std::max(36, trunc_pixel((x2 - x1) * 0.38)), rh = std::max(36, trunc_pixel((y2 - y1) * 0.38));
    // rw and rh are at least 36, so halving truncates and floors alike.
    return std::array<int, 4>{std::max(0, bx - rw / 2), std::max(0, by - rh / 2), std::min(w, bx + rw / 2),
                              std::min(h, by + rh / 2)};
  }
  return std::nullopt;
}

std::array<int, 4> VisionTracker::chest_in_box_middle(const std::array<double, 4>& box, int w, int h) {
  const auto [x1, y1, x2, y2] = box;
  const int cx = trunc_pixel((x1 + x2) / 2), cy = trunc_pixel((y1 + y2) / 2);
  const int rw = std::max(trunc_pixel((x2 - x1) * 0.22), 25), rh = std::max(trunc_pixel((y2 - y1) * 0.22), 25);
  return {std::max(cx - rw, 0), std::max(cy - rh, 0), std::min(cx + rw, w), std::min(cy + rh, h)};
}

// The detectors miss a baby lying still on some frames (a grey night picture, a sack that hides its
// shape), a second at a time. Its chest is still where it was read: reading it there keeps the
// breath's window full and in one region, where leaving those frames out thinned the window to
// fewer readings than a breath needs, and the breathing baby read as still.
bool VisionTracker::step_breathing_lost(FrameContext& c) {
  if (!breathing_monitor_enabled.load() || covered_face_active.load() || lost_place_bare_ ||
      chest_region_.area() <= 0 || !(c.now_t - baby_last_seen_time.load() < kFallbackSeconds))
    return false;
  const cv::Rect& r = chest_region_;
  _update_breathing(c.frame, c.now_t, std::array<int, 4>{r.x, r.y, r.x + r.width, r.y + r.height}, c.coding);
  return true;
}

void VisionTracker::_update_breathing(const cv::Mat& frame, double now_t,
                                      const std::optional<std::array<int, 4>>& rect, const FrameCoding& coding) {
  if (!breathing_monitor_enabled.load()) {
    breathing_bpm = 0.0;
    breathing_status.set("Đã tắt");
    return;
  }
  if (!rect || (*rect)[2] - (*rect)[0] < 20 || (*rect)[3] - (*rect)[1] < 20) {
    breathing_bpm = 0.0;
    breathing_status.set("Ngoài giường");
    return;
  }
  const cv::Rect bounds(0, 0, frame.cols, frame.rows);
  const cv::Rect region =
      cv::Rect((*rect)[0], (*rect)[1], (*rect)[2] - (*rect)[0], (*rect)[3] - (*rect)[1]) & bounds;
  std::optional<ChestReading> reading;
  if (region.area() > 0) {
    reading = ChestReading{chest_sample(frame(region)), std::nullopt, coding};
    if (region == chest_region_) {
      reading->in_previous_region = reading->value;
    } else if (chest_region_.area() > 0 && (chest_region_ & bounds) == chest_region_) {
      reading->in_previous_region = chest_sample(frame(chest_region_));
    }
    chest_region_ = region;
    reading->moved = chest_movement(frame, region);
  }
  update_breathing_with(frame, now_t, reading);
}

std::optional<cv::Point2d> VisionTracker::chest_movement(const cv::Mat& frame, const cv::Rect& wanted) {
  const cv::Rect bounds(0, 0, frame.cols, frame.rows);
  const cv::Rect held = chest_motion_region_;
  std::optional<cv::Point2d> moved;
  // This frame's movement is measured in the held region even when the reference moves on with it,
  // so that a region following the keypoints loses no part of a breath.
  if (held.area() > 0 && !chest_reference_.empty() && (held & bounds) == held && reference_has_texture(chest_reference_)) {
    // Aligned from the latest shift; pictures that do not align (the baby turned, a hand came in)
    // throw, and take a new reference like a move does.
    const cv::Point2d from = chest_shift_.value_or(cv::Point2d(0.0, 0.0));
    cv::Mat warp = (cv::Mat_<float>(2, 3) << 1, 0, from.x, 0, 1, from.y);
    try {
      cv::findTransformECC(chest_reference_, motion_sample(frame(held)), warp, cv::MOTION_TRANSLATION,
                           cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, kShiftIterations, kShiftEpsilon),
                           cv::noArray(), 1);
      const cv::Point2d shift(warp.at<float>(0, 2), warp.at<float>(1, 2));
      if (std::hypot(shift.x, shift.y) <= kShiftRestart) {
        if (chest_shift_) moved = shift - *chest_shift_;
        chest_shift_ = shift;
      }
    } catch (const cv::Exception&) {
    }
  }
  const cv::Point2d wander = centre_of(wanted) - centre_of(held);
  const bool holds = moved && std::hypot(wander.x, wander.y) <= kHoldShare * std::min(held.width, held.height) &&
                     std::abs(wanted.width - held.width) <= kHoldShare * held.width &&
                     std::abs(wanted.height - held.height) <= kHoldShare * held.height;
  if (!holds) {
    chest_motion_region_ = wanted;
    chest_reference_ = motion_sample(frame(wanted));
    chest_shift_ = cv::Point2d(0.0, 0.0);
  }
  return moved;
}

void VisionTracker::forget_chest() {
  chest_history.clear();
  chest_motion.clear();
  movement_breath_time_.reset();
  apnoea_raised_at_breath_.reset();
  breath_under_alarm_.clear();
  breath_reads_.clear();
  noise_dip_ = false;
  noise_dip_back_.reset();
  note_breath_unreadable(false);
}

double VisionTracker::next_chest_value(double now_t, const ChestReading& r) {
  double value = r.value;
  // A history that ended, or lies a whole window back, starts afresh from this reading.
  if (!chest_history.empty() && now_t - chest_history.back().first <= kWindowSeconds && chest_raw_) {
    const double last = chest_history.back().second;
    if (!r.in_previous_region || (!colourless_picture_ && coding_refreshed_between(chest_coding_, r.coding))) {
      value = last;  // a change nobody can tell from the chest's: the level carries on
    } else {
      value = last + (*r.in_previous_region - *chest_raw_);
    }
  }
  chest_raw_ = r.value;
  chest_coding_ = r.coding;
  return value;
}

double VisionTracker::chest_stillness(double spread, double now_t) const {
  const double flat = spread < kApnoeaFlatStd ? 0.0 : std::numeric_limits<double>::infinity();
  if (chest_stillness_.empty() || now_t - chest_stillness_.front()[0] < kStillSpanMin) return flat;
  std::array<double, 7> sum{};
  for (const auto& s : chest_stillness_)
    for (size_t i = 1; i < s.size(); ++i) sum[i] += s[i];
  const auto over_noise = [](double in_band, double noise) { return noise > 0.0 ? std::sqrt(in_band / noise) : 0.0; };
  // The grey level flat, or no more than its noise; and no movement beyond the movement's noise.
  const double moves = std::max(over_noise(sum[3], sum[4]), over_noise(sum[5], sum[6]));
  if (movement_measured()) return moves;
  return std::max(std::min(flat, over_noise(sum[1], sum[2])), moves);
}

std::optional<bool> VisionTracker::breath_told_from_noise(double now_t) const {
  if (breath_reads_.empty()) return std::nullopt;
  size_t found = 0, before = 0, moving_before = 0;
  for (const BreathRead& r : breath_reads_) {
    found += r.found;
    if (now_t - r.t > kApnoeaSeconds) ++before, moving_before += r.moving;
  }
  const double span = now_t - breath_reads_.front().t;
  if (static_cast<double>(found) * std::max(span, 1.0) / static_cast<double>(breath_reads_.size()) >= kLeastReadSeconds)
    return true;
  if (span - kApnoeaSeconds < kReadSpanMin || before == 0) return std::nullopt;
  if (noise_dip_back_ && now_t - *noise_dip_back_ < kNoiseDipMemory) return false;
  if (static_cast<double>(moving_before) < kMostlyMoving * static_cast<double>(before)) return false;
  // And the chest keeps one period there (see kSteadyShare).
  std::vector<double> rates;
  for (const BreathRead& r : breath_reads_)
    if (now_t - r.t > kApnoeaSeconds) rates.push_back(r.rate);
  std::nth_element(rates.begin(), rates.begin() + static_cast<long>(rates.size() / 2), rates.end());
  const double median = rates[rates.size() / 2];
  const auto steady = std::count_if(rates.begin(), rates.end(),
                                    [&](double r) { return std::abs(r - median) <= kSteadyWithin * median; });
  return static_cast<double>(steady) >= kSteadyShare * static_cast<double>(rates.size());
}

bool VisionTracker::movement_measured() const {
  size_t measured = 0;
  for (const auto& m : chest_motion) measured += m[3] > 0.0;
  return !chest_motion.empty() && measured >= kMeasuredShare * chest_motion.size();
}

bool VisionTracker::movement_showed_breath(double now_t) const {
  return movement_breath_time_ && now_t - *movement_breath_time_ <= kVouchSeconds;
}

void VisionTracker::update_breathing_with(const cv::Mat& frame, double now_t,
                                          const std::optional<ChestReading>& reading) {
  record_chest_reading(now_t, reading, smoothed_motion.load());
  if (chest_history.empty()) chest_motion.clear();  // the movement goes with the grey level's history
  if (reading) {
    // The movement carries on from where it lay, unless the history ended or lies a window back.
    const std::optional<cv::Point2d>& moved = reading->moved;
    const bool key_step = moved && key_frame_between(chest_coding_, reading->coding);
    std::array<double, 6> at{now_t, 0.0, 0.0, moved ? 1.0 : 0.0, 0.0, 0.0};
    if (!chest_motion.empty() && now_t - chest_motion.back()[0] <= kWindowSeconds) {
      const std::array<double, 6>& last = chest_motion.back();
      at[1] = last[1] + (moved ? moved->x : 0.0);
      at[2] = last[2] + (moved ? moved->y : 0.0);
      at[4] = last[4] + (moved && !key_step ? moved->x : 0.0);
      at[5] = last[5] + (moved && !key_step ? moved->y : 0.0);
    }
    chest_history.emplace_back(now_t, next_chest_value(now_t, *reading));
    chest_motion.push_back(at);
  }
  while (!chest_history.empty() && now_t - chest_history.front().first > kWindowSeconds) chest_history.pop_front();
  while (!chest_motion.empty() && now_t - chest_motion.front()[0] > kWindowSeconds) chest_motion.pop_front();
  // Too few pictures a second: the breath is never judged, so the line says that, not "converging".
  note_breath_frame_rate(now_t);
  const auto watched = [&](const char* text) { return too_few_frames_for_breath.load() ? kTooFewFramesForBreath : text; };

  while (!chest_stillness_.empty() && now_t - chest_stillness_.front()[0] > kStillSpanSeconds) chest_stillness_.pop_front();
  if (smoothed_motion.load() >= kMovingMotion) {
    breathing_bpm = 0.0;
    breathing_status.set("Đang cử động");
    chest_stillness_.clear();
    noise_dip_ = false;
    movement_breath_time_.reset();  // the chest lies elsewhere now: its movement has shown no breath there
    // A baby that moves is no stopped breath: a raised alarm lets go, the stillness is judged afresh
    // and the 25 s run from the movement (from the breath before it, the alarm came back as soon as
    // the movement ended, before the window could show the breath).
    apnoea_raised_at_breath_.reset();
    breath_under_alarm_.clear();
    last_breath_peak_time = std::max(last_breath_peak_time.load(), now_t);
    return;
  }

  // The windows as the tests below read them (the grey level, then the movement across and along the
  // picture); computed once, when the first of them needs them.
  struct Windows {
    ChestWindow grey, across, along;
    ChestWindow across_keyless, along_keyless;  // the movement without the key frames' own steps
    std::deque<std::pair<double, double>> across_series, along_series;
  };
  std::optional<Windows> windows;
  const auto analysed = [&]() -> const Windows& {
    if (!windows) {
      windows.emplace();
      windows->grey = analyse_chest_window(chest_history, kNoiseFloor, NoiseFrom::kBends);
      windows->across_series = motion_axis(chest_motion, 1);
      windows->along_series = motion_axis(chest_motion, 2);
      windows->across = analyse_chest_window(windows->across_series, kShiftNoiseFloor, NoiseFrom::kOutOfBand);
      windows->along = analyse_chest_window(windows->along_series, kShiftNoiseFloor, NoiseFrom::kOutOfBand);
      windows->across_keyless = analyse_chest_window(motion_axis(chest_motion, 4), kShiftNoiseFloor, NoiseFrom::kOutOfBand);
      windows->along_keyless = analyse_chest_window(motion_axis(chest_motion, 5), kShiftNoiseFloor, NoiseFrom::kOutOfBand);
    }
    return *windows;
  };
  if (chest_history.size() >= kMinSamples) {
    const Windows& w = analysed();
    // Stillness is judged on the movement without the key frames' own steps. Each key frame aligns a
    // still chest anew: by 0.02-0.04 of a pixel on most chests, but by up to 0.2 across a large baby's
    // body (the breath moves it along), five times its steps between key frames, and those steps, once
    // a second and inside the band, kept a still chest at 0.8-0.94 of its noise for the 45 s after a
    // stop. The breath is read from the whole movement: without those steps a faint breath at night
    // lost most of its rate.
    chest_stillness_.push_back({now_t, w.grey.in_band * w.grey.in_band, w.grey.noise * w.grey.noise,
                                w.across_keyless.in_band * w.across_keyless.in_band,
                                w.across_keyless.noise * w.across_keyless.noise,
                                w.along_keyless.in_band * w.along_keyless.in_band,
                                w.along_keyless.noise * w.along_keyless.noise});
  }

  // Whether the apnoea alarm was raised and no breath has been taken as one since.
  const auto alarm_held = [&] {
    return apnoea_raised_at_breath_ && *apnoea_raised_at_breath_ == last_breath_peak_time.load();
  };
  // Whether the picture tells this baby's breath from its noise (none: not judged yet; see kReadSpan).
  const std::optional<bool> breath_told = breath_told_from_noise(now_t);
  // Every branch below ends in the apnoea test unless it found a breath.
  const auto apnoea_test = [&] {
    if (!(now_t - last_breath_peak_time.load() > kApnoeaSeconds)) return;
    // Once raised, the alarm holds until a breath or a movement is seen: a window of the still
    // chest's noise standing a little above the stillness bar, or a few seconds with too few
    // pictures to judge, is no sign of life. Held only by the stillness, the alarm gave way in 4 of
    // 27 recorded stops, for seconds at a time, with no breath in between ("Thở êm dịu (Dưới
    // chăn)" on a large baby 11 s after the alarm).
    if (!alarm_held()) {
      const bool slow_full_window = chest_history.size() >= kMinSamples &&
                                    chest_history.back().first - chest_history.front().first >= kApnoeaSlowSpan &&
                                    analysed().grey.fps >= kLeastSampleRate;
      if (chest_history.size() < kApnoeaMinSamples && !slow_full_window) return;
      const double stillness = chest_stillness(analysed().grey.spread, now_t);
      // Where the picture has shown this baby's breath, the bar stands higher at few pictures a second
      // (see kStillBarRate); elsewhere only a chest clearly still counts (below).
      const double bar =
          breath_told == true ? kStillOverNoise * low_rate_allowance(analysed().grey.fps) : kStillOverNoise;
      if (!(stillness <= bar)) return;
      // Where the picture cannot tell the breath from its noise (or has not been judged yet), its
      // stillness is no sign of a stop unless the chest lies clearly still: the alarm would be a
      // guess at the picture's noise.
      if (!breath_told.value_or(false) && !(stillness <= kClearlyStillOverNoise)) return;
    }
    apnoea_raised_at_breath_ = last_breath_peak_time.load();
    // The still chest's pictures say nothing of whether this picture shows a breath: once the breath
    // is back, the picture is judged on its own pictures again (see breath_told_from_noise).
    breath_reads_.clear();
    _trigger_high_risk_double_check(frame, "apnea", "Không phát hiện vi cử động lồng ngực trong 25 giây",
                                    callbacks_.on_apnea_callback);
    breathing_status.set("Cảnh báo ngưng thở");
  };

  if (chest_history.size() < kMinSamples) {
    breathing_status.set(watched("Đang hội tụ tín hiệu..."));
    if (now_t - last_breath_peak_time.load() > kBreathTimeout) breathing_bpm = 0.0;
    apnoea_test();
    return;
  }

  // A breath in the movement (the clearer of its two axes), else in the grey level, gives the rate.
  // The grey level of a window too flat to read (a noise-free picture) says nothing.
  const Windows& w = analysed();
  const bool grey_flat = w.grey.spread < kFlatSpread || w.grey.in_band < kFlatInBand;
  bool too_short = false;
  const ChestWindow* best = nullptr;
  const std::deque<std::pair<double, double>>* best_series = nullptr;
  int best_lag = 0;
  double best_periodicity = 0.0;
  // `weak_repeat_allowance`: how many times `over_noise` a window that repeats less than kPauseRepeats
  // must stand (see there).
  const auto consider = [&](const ChestWindow& cw, const std::deque<std::pair<double, double>>& series,
                            double over_noise, double half_over_noise, double weak_repeat_allowance = 1.0) {
    if (cw.fps < kLeastSampleRate) return;
    const std::optional<std::pair<int, double>> lag = breath_lag(cw);
    if (!lag) {
      too_short = true;
      return;
    }
    const double bar = lag->second < kPauseRepeats ? over_noise * weak_repeat_allowance : over_noise;
    if (lag->second < kPeriodicity || !cw.breath_clear_of_noise(bar, half_over_noise)) return;
    if (best && cw.in_band / cw.noise <= best->in_band / best->noise) return;
    best = &cw, best_series = &series, best_lag = lag->first, best_periodicity = lag->second;
  };
  // An axis that lies still without the key frames' steps shows no breath with them: 30 s after a
  // stop the same steps once stood 1.5 times the noise across the large baby's body, a breath that
  // put the apnoea alarm back and said "breathing normally" for 5 s.
  const auto window_still = [](const ChestWindow& cw) {
    return still_against_noise(cw.in_band * cw.in_band, cw.noise * cw.noise);
  };
  // After a pause in the breath (none for kBreathTimeout, and no alarm raised), a breath in the
  // movement stands clear of what noise alone shows at this rate (see kStillBarRate).
  const bool after_pause = !alarm_held() && now_t - last_breath_peak_time.load() > kBreathTimeout;
  const auto pause_allowance = [&](const ChestWindow& cw) { return after_pause ? low_rate_allowance(cw.fps) : 1.0; };
  if (!window_still(w.across_keyless))
    consider(w.across, w.across_series, kBreathOverNoise, kMovementHalfOverNoise, pause_allowance(w.across));
  if (!window_still(w.along_keyless))
    consider(w.along, w.along_series, kBreathOverNoise, kMovementHalfOverNoise, pause_allowance(w.along));
  if (best) movement_breath_time_ = now_t;
  // A breath the movement shows gives the rate: the chest's shift is the breath itself, where the
  // grey level also follows shading and the camera's coding. On the white shirt on the wooden crib
  // (0.45, 720p, by day) the grey level's window held a slower swing of about 18 a minute besides
  // the breath, which the band-pass let through in part: it read 36-40 a minute in half of its
  // windows while the movement along the body read 30-31 in every one, and, standing further clear of
  // its noise, it was taken (a rate within 5 in 62-65 % of the reads of two recorded rests; 84-88 %
  // from the movement). The recorded tables gave the same with either choice.
  // A breath the grey level alone shows stands further clear of its noise where the movement is
  // measured, and counts for nothing where the movement, which has shown this baby's breath, lies
  // still over this window.
  const bool grey_vouched_still = movement_measured() && movement_showed_breath(now_t) &&
                                  window_still(w.across) && window_still(w.along);
  if (!grey_flat && !best) {
    if (!movement_measured()) {
      consider(w.grey, chest_history, kBreathOverNoise, kHalfOverNoise);
    } else if (!grey_vouched_still) {
      consider(w.grey, chest_history, kGreyAloneOverNoise, kHalfOverNoise);
    }
  }
  // What the picture shows of the breath: a picture the breath analysis could judge, and whether it
  // found a breath there (before any held alarm has its say).
  const double stillness = chest_stillness(w.grey.spread, now_t);  // infinite: too few windows to say
  if (w.grey.fps >= kLeastSampleRate && !too_short && !alarm_held()) {
    // The rate the chest's windows repeat at: the most regular of them (see kSteadyShare).
    double rate = 0.0, periodicity = -1.0;
    for (const ChestWindow* cw : {&w.grey, &w.across, &w.along}) {
      if (cw->fps < kLeastSampleRate) continue;  // no window (a movement never measured)
      const std::optional<std::pair<int, double>> lag = breath_lag(*cw);
      if (lag && lag->second > periodicity) periodicity = lag->second, rate = 60.0 * cw->fps / lag->first;
    }
    breath_reads_.push_back({now_t, best != nullptr && best_periodicity >= kReadPeriodicity,
                             std::isfinite(stillness) && stillness >= kMovingOverNoise, rate});
    while (now_t - breath_reads_.front().t > kReadSpan) breath_reads_.pop_front();
  }
  // A chest that came near the stillness bar and went back (see kNoiseDipOverNoise); a raised alarm's
  // stillness is a stop, not such a dip.
  if (alarm_held()) {
    noise_dip_ = false;
  } else if (std::isfinite(stillness)) {
    if (stillness <= kNoiseDipOverNoise) {
      noise_dip_ = true;
    } else if (noise_dip_ && stillness >= kMovingOverNoise) {
      noise_dip_ = false;
      noise_dip_back_ = now_t;
    }
  }
  // Where the picture cannot tell the breath from its noise and the chest does not lie clearly still,
  // the breath cannot be read here; a raised alarm's stillness is no such picture.
  if (breath_told == true) {
    note_breath_unreadable(false);
  } else if (breath_told == false && !alarm_held() && !(stillness <= kClearlyStillOverNoise)) {
    note_breath_unreadable(true);
  }

  // While a raised alarm holds, a breath takes it off once it has been found on pictures that add
  // up to kLetGoSeconds within the last kLetGoWithin seconds (see there), either over the whole
  // window or, for a breath coming back, over its later half.
  const ChestWindow* returning = nullptr;
  const std::deque<std::pair<double, double>>* returning_series = nullptr;
  if (alarm_held()) {
    if (!best) {
      const auto back_in_later_half = [&](const ChestWindow& cw, double over_noise) {
        if (cw.fps < kLeastSampleRate || !(cw.latest_half >= over_noise * cw.noise)) return false;
        const std::optional<std::pair<int, double>> lag = breath_lag(cw);
        return lag && lag->second >= kPeriodicity;
      };
      for (const auto& [cw, keyless, series] :
           {std::tuple{&w.across, &w.across_keyless, &w.across_series}, std::tuple{&w.along, &w.along_keyless, &w.along_series}})
        if (!returning && !window_still(*keyless) && back_in_later_half(*cw, kReturnMovementOverNoise))
          returning = cw, returning_series = series;
      if (!returning && !grey_flat && !grey_vouched_still && back_in_later_half(w.grey, kReturnGreyOverNoise))
        returning = &w.grey, returning_series = &chest_history;
    }
    if (best || returning) breath_under_alarm_.push_back(now_t);
    while (!breath_under_alarm_.empty() && now_t - breath_under_alarm_.front() > kLetGoWithin)
      breath_under_alarm_.pop_front();
    if (static_cast<double>(breath_under_alarm_.size()) / w.grey.fps < kLetGoSeconds) best = returning = nullptr;
  } else {
    breath_under_alarm_.clear();
  }
  if (returning) {
    // The breath is back, though the whole window does not show it yet: the alarm lets go, and the
    // apnoea clock runs from that breath; a rate comes once the window shows it.
    breathing_bpm = 0.0;
    breathing_status.set("Thở êm dịu (Dưới chăn)");
    last_breath_peak_time = std::max(last_breath_peak_time.load(),
                                     last_breath_peak(returning->filtered, *returning_series, now_t));
    breath_under_alarm_.clear();
    return;
  }

  if (best) {
    // The apnoea clock runs from the last breath itself, not from the analysis that recognised it
    // (which goes on recognising the breaths of the window for some seconds after the last one).
    last_breath_peak_time =
        std::max(last_breath_peak_time.load(), last_breath_peak(best->filtered, *best_series, now_t));
    if (breath_unreadable.load()) {
      // The picture was judged unable to tell this baby's breath from its noise (see
      // breath_told_from_noise): a breath found on a few of its pictures is the noise's as likely as
      // the baby's, and its period no measurement. A white top on a white sleep sack at night showed
      // 32-61 a minute in one read of eight for 10 minutes while the baby breathed 30. The line keeps
      // saying the breath cannot be read until the picture shows it again.
      breathing_bpm = 0.0;
      breathing_status.set(kBreathUnreadable);
      return;
    }
    // The grey level found the breath, but its period may not be the breath's: on the white shirt on
    // the wooden crib its window also held a slower swing and read 35-41 a minute for many seconds,
    // while the movement along the body, at 1.0-1.5 times its noise (short of a breath of its own),
    // repeated every 31 a minute with an autocorrelation of 0.6-0.8 against the grey level's 0.3-0.4.
    // There the more regular movement gives the rate; whether the baby breathes, and when it last
    // did, stays the grey level's. On five recorded rests of that scene the rate came within 5 in
    // 89-100 % of the frames instead of 77-97 %; the other recordings stayed within 10 frames of before.
    const ChestWindow* rate_from = best;
    int rate_lag = best_lag;
    if (best == &w.grey) {
      double periodicity = best_periodicity;
      for (const ChestWindow* axis : {&w.across, &w.along}) {
        if (axis->fps < kLeastSampleRate || !(axis->in_band >= kMovementRateOverNoise * axis->noise)) continue;
        const std::optional<std::pair<int, double>> lag = breath_lag(*axis);
        if (!lag || lag->second <= periodicity) continue;
        periodicity = lag->second, rate_from = axis, rate_lag = lag->first;
      }
    }
    const double instant = clampd(60.0 / (refined_lag(*rate_from, rate_lag) / rate_from->fps), 28.0, 75.0);
    // Only a rate measured moments ago is eased into; an older one is no measurement of now.
    const double current = now_t - breathing_bpm_time.load() <= kBreathFreshSeconds ? breathing_bpm.load() : 0.0;
    const double bpm = py_round(current <= 5.0 ? instant : 0.75 * current + 0.25 * instant, 1);
    breathing_bpm = bpm;
    breathing_bpm_time = now_t;
    breathing_status.set("Thở đều (Bình thường)");
    if (bpm >= 25.0 && bpm <= 68.0) add_sleep_breathing_sample(bpm, now_t);
    return;
  }
  if (grey_flat || w.grey.fps < kLeastSampleRate || too_short) {
    if (too_short && !grey_flat && w.grey.fps >= kLeastSampleRate) breathing_bpm = 0.0;
    breathing_status.set(watched("Đang phân tích..."));
    apnoea_test();
    return;
  }
  // No breath for a while: "breathing softly" only within kSoftBreathSeconds of a breath, where the
  // chest still moves (short of a rate). A still chest's single window stood above its noise floor
  // now and then (up to 1.5 times it), so the movement alone said "breathing softly" in the 10-20 s
  // after a stop, where nothing breathed; from then on the line says the breath is being analysed
  // until the apnoea alarm. Where the breath cannot be read here (see above), the line says so.
  if (now_t - last_breath_peak_time.load() > kBreathTimeout) {
    breathing_bpm = 0.0;
    // The movement is judged against its bar at this rate (see kStillBarRate).
    const auto movement_still = [](const ChestWindow& cw) {
      return cw.in_band <= kStillOverNoise * low_rate_allowance(cw.fps) * cw.noise;
    };
    const bool moves = now_t - last_breath_peak_time.load() <= kSoftBreathSeconds &&
                       (movement_measured() ? !(movement_still(w.across_keyless) && movement_still(w.along_keyless))
                                            : !window_still(w.grey));
    breathing_status.set(breath_unreadable.load() ? kBreathUnreadable
                         : moves                  ? "Thở êm dịu (Dưới chăn)"
                                                  : watched("Đang phân tích..."));
  }
  apnoea_test();
}

void VisionTracker::note_breath_unreadable(bool unreadable) {
  if (breath_unreadable.exchange(unreadable) == unreadable) return;
  log(unreadable ? "⚠️ " + std::string(kBreathUnreadable) + ": chỉ báo ngưng thở khi ngực bé nằm yên hẳn"
                 : "✅ Đã đọc lại được nhịp thở của bé trên hình ảnh");
}

void VisionTracker::note_breath_frame_rate(double now_t) {
  double rate = 0.0;
  const std::optional<bool> few = too_few_readings(chest_history, now_t, rate);
  if (!few) return;
  if (*few) {
    breath_readings_enough_since_.reset();
    // A machine that analyses enough pictures a second is not called slow for a chest read on few of
    // them (the baby seen on some frames only).
    if (!(fps_actual.load() >= kLeastSampleRate) && !too_few_frames_for_breath.exchange(true))
      log("⚠️ " + std::string(kTooFewFramesForBreath) + " (" + py_str(py_round(rate, 1)) + ", cần ít nhất " +
          std::to_string(static_cast<int>(kLeastSampleRate)) + "): không thể báo ngưng thở");
    return;
  }
  // Cleared once the window has held enough readings for a whole window's time, so that a machine
  // whose rate wavers about the limit is not reported and cleared frame after frame.
  if (!too_few_frames_for_breath.load()) return;
  if (!breath_readings_enough_since_) breath_readings_enough_since_ = now_t;
  if (now_t - *breath_readings_enough_since_ < kWindowSeconds) return;
  breath_readings_enough_since_.reset();
  too_few_frames_for_breath = false;
  log("✅ Đã theo dõi lại được nhịp thở: máy phân tích đủ khung hình/giây");
}

void VisionTracker::add_sleep_breathing_sample(double bpm, std::optional<double> at) {
  const double t = at ? *at : clock_->now();
  std::lock_guard<std::mutex> g(breathing_samples_mutex_);
  sleep_breathing_samples_.emplace_back(t, bpm);
  if (sleep_breathing_samples_.size() > kReportSamples) sleep_breathing_samples_.pop_front();
}

std::vector<double> VisionTracker::sleep_breathing_samples() const {
  std::lock_guard<std::mutex> g(breathing_samples_mutex_);
  std::vector<double> out;
  out.reserve(sleep_breathing_samples_.size());
  for (const auto& s : sleep_breathing_samples_) out.push_back(s.second);
  return out;
}

std::optional<double> VisionTracker::measured_breathing_bpm() const {
  if (!breathing_monitor_enabled.load()) return std::nullopt;
  const double bpm = breathing_bpm.load();
  const double age = clock_->now() - breathing_bpm_time.load();
  if (!(bpm > 0.0) || !(age <= kBreathFreshSeconds)) return std::nullopt;
  return bpm;
}

std::optional<double> VisionTracker::get_sleep_breathing_bpm() const {
  const double now = clock_->now();
  std::vector<double> samples;
  {
    std::lock_guard<std::mutex> g(breathing_samples_mutex_);
    for (const auto& [t, bpm] : sleep_breathing_samples_)
      if (now - t <= kReportWindowSeconds) samples.push_back(bpm);
  }
  if (samples.size() >= 3) {
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    const double med = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2.0;
    if (med >= 25.0 && med <= 65.0) return py_round(med, 1);
  }
  const std::optional<double> current = measured_breathing_bpm();
  if (current && *current >= 25.0 && *current <= 65.0) return py_round(*current, 1);
  return std::nullopt;
}

}  // namespace somnara
