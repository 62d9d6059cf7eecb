// Broadcast-like recordings drawn from seeds: see broadcast_support.h.
#include "broadcast_support.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "fixture.h"
#include "runner.h"

namespace broadcast {

namespace {

// A small generator, so that a seed draws the same recording on every machine.
struct Random {
  // The shifts in Next turn zero into zero, so the state has to start nonzero. Seed 0 starts from
  // the first constant alone, and the odd multiplier gives different seeds different states.
  uint64_t state;
  explicit Random(uint32_t seed) : state(0x9E3779B97F4A7C15ull ^ (uint64_t(seed) * 0xD1B54A32D192ED03ull)) {
    for (int k = 0; k < 4; ++k) Next();
  }
  uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Both ends are included: Between(0, 3) gives 0 to 3. high must not lie below low, since low - 1
  // makes the divisor zero. A call uses up one number even when low equals high, so adding or
  // moving a call changes what the later ones draw.
  int Between(int low, int high) { return low + int(Next() % uint64_t(high - low + 1)); }
  bool Chance(int percent) { return Between(1, 100) <= percent; }
};

// One picture at the 25 frames per second that Graph asks of its sources; the two have to change
// together.
constexpr int kFrameMs = 40;

// Milliseconds drawn between low and high, on whole frames.
int FramesMs(Random& r, int lowMs, int highMs) { return r.Between(lowMs / kFrameMs, highMs / kFrameMs) * kFrameMs; }

// Things inside a programme part that are no break.
enum class Trap { kNone, kBlackCut, kQuiet, kPause, kFade };

// One piece of the recording: a programme part or an advert, opened (but for
// the first) by a boundary of black pictures and silence.
struct Piece {
  bool advert = false;
  int boundaryMs = 0;     // black and silence at its start
  int contentMs = 0;      // what follows
  std::string source;     // the picture's source filter
  int frequency = 440;    // its tone
  // Kept in the order they were placed, not in order of time; Graph sorts a copy.
  std::vector<std::pair<Trap, int>> traps;  // and where each starts (ms into the content)
  bool newRun = false;    // a separate encode starts here even in the same format
};

struct Run {
  std::vector<Piece> pieces;
  bool wide = true;     // 16:9
  bool surround = false;  // 5.1
  // Play time at the run's first frame, with the jump included, so that separately encoded runs
  // carry on from each other's time stamps.
  int offsetMs = 0;     // time stamps move on by this much
};

// The picture sources; those that draw at random are given a seed, so that
// every run of ffmpeg makes the same pictures.
const char* const kProgrammeSources[] = {"mandelbrot", "cellauto=rule=30:seed=7", "testsrc2", "mandelbrot=start_scale=1"};
// DrawPieces picks with Between(0, 7), so the number of entries here and that upper end must
// agree.
const char* const kAdvertSources[] = {"smptehdbars", "rgbtestsrc", "cellauto=rule=110:seed=11",
                                      "mandelbrot=start_scale=0.3", "life=ratio=0.3:life_color=#ff4040:seed=13",
                                      "testsrc2", "yuvtestsrc", "cellauto=rule=90:seed=17"};

// The pieces a seed draws, with the traps placed in the programme parts.
std::vector<Piece> DrawPieces(Random& r) {
  std::vector<Piece> pieces;
  int breaks = r.Chance(30) ? 3 : 2;
  // One source serves all the programme parts, so the programme looks alike on both sides of a
  // break, while each advert draws its own.
  std::string programme = kProgrammeSources[r.Between(0, 3)];
  std::vector<Trap> traps = {Trap::kBlackCut, Trap::kQuiet, Trap::kPause, Trap::kFade};
  for (int part = 0; part <= breaks; ++part) {
    Piece p;
    p.source = programme;
    p.frequency = 330 + 110 * r.Between(0, 3);
    p.boundaryMs = part == 0 ? 0 : FramesMs(r, 200, 600);
    p.contentMs = FramesMs(r, 14000, 24000);
    pieces.push_back(p);
    // The last part gets no adverts after it, so every break is followed by a programme part; Draw
    // needs that part to fill in the break's end.
    if (part == breaks) break;
    int adverts = r.Between(2, 4);
    for (int a = 0; a < adverts; ++a) {
      Piece ad;
      ad.advert = true;
      ad.source = kAdvertSources[r.Between(0, 7)];
      ad.frequency = 500 + 60 * r.Between(0, 10);
      ad.boundaryMs = FramesMs(r, 200, 600);
      ad.contentMs = FramesMs(r, 3000, 5000);
      pieces.push_back(ad);
    }
  }
  // The traps go into the programme parts, each at least 3 s from either
  // end of its part and from the other traps.
  std::vector<Piece*> parts;
  // Pointers into pieces are taken only now that the vector has its final size; a later push_back
  // could move the elements and leave them dangling.
  for (Piece& p : pieces) {
    if (!p.advert) parts.push_back(&p);
  }
  for (size_t k = 0; k < traps.size(); ++k) {
    Piece& p = *parts[r.Between(0, int(parts.size()) - 1)];
    // Start places lie 4 s apart from 3 s on. A part of 14000 ms has (14000 - 6000) / 4000 = 2 of
    // them, at 3000 and 7000; one of 24000 ms has 4. The last place plus 400 ms of shift and the
    // longest trap, 3 s, still ends 3.6 s or more before the part does.
    int slots = (p.contentMs - 6000) / 4000;
    // After eight places that are taken the trap is left out, so a recording may hold fewer than
    // four.
    for (int tries = 0; tries < 8; ++tries) {
      int at = 3000 + 4000 * r.Between(0, slots > 0 ? slots - 1 : 0) + FramesMs(r, 0, 400);
      bool free = true;
      // The longest trap lasts 3 s, so starts 3.8 s apart cannot overlap. Neighbouring places can
      // come as near as 3600 ms through their shifts, and are then refused.
      for (auto& t : p.traps) free = free && std::abs(t.second - at) >= 3800;
      if (free) {
        p.traps.push_back({traps[k], at});
        break;
      }
    }
  }
  return pieces;
}

// ffmpeg's notation for a duration, made with whole numbers so that nothing is rounded: 7120 gives
// "7.120" and 80 gives "0.080". ms must not be negative.
std::string Seconds(int ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%03d", ms / 1000, ms % 1000);
  return text;
}

// The filter graph of one run: every piece's pictures and sound, joined.
std::string Graph(const Run& run, bool hd, int audioFrameSamples) {
  const std::string size = hd ? "640x360" : "352x288";
  std::ostringstream g;
  // Counted apart because a piece's content may be cut into several picture stretches but has one
  // sound stretch. Only the total lengths of the two have to agree, as each kind is joined on its
  // own.
  int n = 0, na = 0;  // picture and sound stretches so far
  for (const Piece& p : run.pieces) {
    if (p.boundaryMs > 0) {
      g << "color=c=black:s=" << size << ":r=25:d=" << Seconds(p.boundaryMs) << ",format=yuv420p[v" << n << "];";
      g << "anullsrc=r=48000:cl=mono,atrim=duration=" << Seconds(p.boundaryMs) << "[a" << na << "];";
      ++n;
      ++na;
    }
    // The picture: the source in spans between the traps that change it.
    std::string source = p.source + (p.source.find('=') == std::string::npos ? "=" : ":") + "s=" + size + ":r=25";
    // Adverts move as adverts do: the picture scrolls.
    const std::string motion = p.advert ? "scroll=h=0.011:v=0.006," : "";
    // Each span is a new instance of the source, starting again from its first picture. The time
    // stamps are set back to zero, which the fades with st=0 count on, and n gives each span its
    // own label and noise seed.
    auto span = [&](int ms, const std::string& extra) {
      g << source << ",trim=duration=" << Seconds(ms) << ",setpts=PTS-STARTPTS,format=yuv420p," << motion
        << "noise=alls=12:allf=t:all_seed=" << 1000 + n << extra << "[v" << n << "];";
      ++n;
    };
    auto black = [&](int ms) {
      g << "color=c=black:s=" << size << ":r=25:d=" << Seconds(ms) << ",format=yuv420p[v" << n << "];";
      ++n;
    };
    std::vector<std::pair<Trap, int>> traps = p.traps;
    std::sort(traps.begin(), traps.end(), [](auto& a, auto& b) { return a.second < b.second; });
    // How much of the content, in ms, the pictures written so far cover. It only moves forward,
    // which is why the traps are sorted first.
    int done = 0;
    std::ostringstream volume;
    // An expression that grows by one factor per sound trap, each being 1 outside its own time. In
    // a quiet passage the result is 0.5 * 0.03 = 0.015.
    volume << "0.5";
    for (auto [trap, at] : traps) {
      double t = at / 1000.0;
      switch (trap) {
        case Trap::kBlackCut:
          // With a cut at 7120 and nothing before it, the span runs 7120 ms, the black to 7200,
          // and done becomes 7200.
          span(at - done, "");
          black(2 * kFrameMs);
          done = at + 2 * kFrameMs;
          break;
        case Trap::kFade:
          // Fade out, black and fade in take 800 + 600 + 800 = 2200 ms. The sound drops from 0.6 s
          // to 1.6 s, which covers the black at 0.8 s to 1.4 s with 0.2 s on either side.
          span(at - done, "");
          span(800, ",fade=t=out:st=0:d=0.8");
          black(600);
          span(800, ",fade=t=in:st=0:d=0.8");
          done = at + 2200;
          volume << "*if(between(t," << t + 0.6 << "," << t + 1.6 << "),0.06,1)";
          break;
        // This trap and the pause change the sound alone, so done stays and the picture runs on
        // through them.
        case Trap::kQuiet:
          volume << "*if(between(t," << t << "," << t + 3 << "),0.03,1)";
          break;
        case Trap::kPause:
          volume << "*if(between(t," << t << "," << t + 1 << "),0,1)";
          break;
        case Trap::kNone:
          break;
      }
    }
    // The rest of the content, which brings the picture to the same length as the tone below;
    // otherwise sound and picture would drift apart from the next piece on.
    span(p.contentMs - done, "");
    // eval=frame makes the volume filter work out the expression for every frame; by default it
    // does so once, and the windows in t would have no effect.
    g << "sine=f=" << p.frequency << ":r=48000:d=" << Seconds(p.contentMs) << ",volume='" << volume.str()
      << "':eval=frame[a" << na << "];";
    ++na;
  }
  for (int k = 0; k < n; ++k) g << "[v" << k << "]";
  g << "concat=n=" << n << ":v=1:a=0[vj];";
  for (int k = 0; k < na; ++k) g << "[a" << k << "]";
  g << "concat=n=" << na << ":v=0:a=1[aj];";
  // Only the display shape is set; the number of pixels is the same for 4:3 and 16:9.
  g << "[vj]setdar=" << (run.wide ? "16/9" : "4/3") << "[v];";
  g << "[aj]aformat=channel_layouts=" << (run.surround ? "5.1" : "stereo") << ",asetnsamples=n=" << audioFrameSamples
    << ":p=0[a]";
  return g.str();
}

std::vector<std::string> EncodeWords(const Plan& plan, const Run& run) {
  std::vector<std::string> w;
  bool hd = plan.coding != Coding::kSDMP2;
  if (hd) {
    std::string gop = plan.fixedGop ? "25" : "50";
    w = {"-c:v", "libx264", "-preset", "veryfast", "-g", gop, "-bf", "2", "-b:v", "600k", "-maxrate", "900k",
         "-bufsize", "1200k"};
    // A smallest distance equal to the largest, with scene-cut detection off, puts the key frames
    // exactly 25 pictures, or one second, apart.
    if (plan.fixedGop) w.insert(w.end(), {"-keyint_min", gop, "-sc_threshold", "0"});
  } else {
    w = {"-c:v", "mpeg2video", "-g", "12", "-bf", "2", "-b:v", "900k", "-maxrate", "1400k", "-bufsize", "1000k"};
    if (plan.fixedGop) w.insert(w.end(), {"-sc_threshold", "1000000000"});
  }
  switch (plan.coding) {
    case Coding::kSDMP2: w.insert(w.end(), {"-c:a", "mp2", "-b:a", "128k"}); break;
    case Coding::kHDAC3: w.insert(w.end(), {"-c:a", "ac3", "-b:a", run.surround ? "384k" : "192k"}); break;
    case Coding::kHDAAC: w.insert(w.end(), {"-c:a", "aac", "-b:a", run.surround ? "256k" : "128k"}); break;
  }
  return w;
}

const char* CodingName(Coding c) {
  switch (c) {
    case Coding::kSDMP2: return "SD MPEG-2 + MP2";
    case Coding::kHDAC3: return "HD H.264 + AC-3";
    case Coding::kHDAAC: return "HD H.264 + AAC";
  }
  return "?";
}

// The pieces of a plan (drawn again from its seed) in runs of one format.
std::vector<Run> Runs(const Plan& plan, std::vector<Piece>* all) {
  Random r(plan.seed);
  // This is the number Draw takes its flags from. Skipping it keeps those bits from also deciding
  // the first draw of the pieces.
  r.Next();  // the draws of Draw before the pieces
  std::vector<Piece> pieces = DrawPieces(r);
  if (all) *all = pieces;
  std::vector<Run> runs;
  int atMs = 0;
  bool jumped = false;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    bool wide = !plan.aspectChange || p.advert;
    bool surround = plan.channelChange && !p.advert;
    // Draw finds the jump by the same rule, at the first advert and by the same 60000 ms; change
    // both or the true breaks no longer fit the recording.
    bool jumpHere = plan.jump && !jumped && p.advert;
    if (jumpHere) {
      jumped = true;
      atMs += 60000;
    }
    // The test for empty has to come first, as back() needs an element. With two breaks, an aspect
    // change gives five runs, a jump alone gives two, and neither of these nor a channel change
    // gives one.
    if (runs.empty() || runs.back().wide != wide || runs.back().surround != surround || jumpHere) {
      Run run;
      run.wide = wide;
      run.surround = surround;
      run.offsetMs = atMs;
      runs.push_back(run);
    }
    runs.back().pieces.push_back(p);
    atMs += p.boundaryMs + p.contentMs;
  }
  return runs;
}

}  // namespace

Plan Draw(uint32_t seed) {
  Plan plan;
  plan.seed = seed;
  plan.coding = Coding(seed % 3);
  Random r(seed);
  uint64_t flags = r.Next();
  plan.aspectChange = flags & 1;
  // MPEG-2 recordings never get the channel change, so EncodeWords need not provide for 5.1 sound
  // in MP2.
  plan.channelChange = plan.coding != Coding::kSDMP2 && (flags & 2);
  // Both bits must be set, so about one seed in four jumps; the other flags take one bit each.
  plan.jump = (flags & 12) == 12;
  plan.fixedGop = flags & 16;
  std::vector<Piece> pieces;
  std::vector<Run> runs = Runs(plan, &pieces);
  // The true breaks, in play time from the first frame: a jump moves every
  // later time on.
  int64_t atMs = 0;
  bool inBreak = false;
  bool jumped = false;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    if (plan.jump && !jumped && p.advert) {
      jumped = true;
      atMs += 60000;
    }
    // A break starts and ends at the first picture after the black. If the first part lasts 20000
    // ms and the boundary 400, the break starts at 20400, or at 80400 with a jump.
    int64_t shown = atMs + p.boundaryMs;
    if (p.advert && !inBreak) {
      // The end stays 0 until the next programme part comes.
      plan.breaks.push_back({shown, 0});
      inBreak = true;
    } else if (!p.advert && inBreak) {
      plan.breaks.back().endMs = shown;
      inBreak = false;
    }
    atMs += p.boundaryMs + p.contentMs;
    if (!p.advert) plan.programmeEndsMs.push_back(atMs);
  }
  std::ostringstream d;
  d << "seed " << seed << ": " << CodingName(plan.coding) << (plan.aspectChange ? ", aspect" : "")
    << (plan.channelChange ? ", channels" : "") << (plan.jump ? ", jump" : "")
    << (plan.fixedGop ? ", fixed GOP" : ", scene-cut GOP") << ", " << plan.breaks.size() << " breaks";
  plan.description = d.str();
  (void)runs;
  return plan;
}

std::string Make(const Plan& plan, const std::string& dir, const std::string& name,
                 const std::vector<std::string>& importer) {
  std::vector<Run> runs = Runs(plan, nullptr);
  bool hd = plan.coding != Coding::kSDMP2;
  fixture::Bytes joined;
  for (size_t k = 0; k < runs.size(); ++k) {
    std::string part = dir + "/" + name + "-run" + std::to_string(k) + ".m2ts";
    // The frame lengths handed to Graph are the samples in one coded frame: 1152 for MP2, 1536 for
    // AC-3 and 1024 for AAC.
    std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                    "-filter_complex_threads", "1", "-filter_complex", Graph(runs[k], hd, plan.coding == Coding::kSDMP2 ? 1152 : plan.coding == Coding::kHDAC3 ? 1536 : 1024),
                                    "-map", "[v]", "-map", "[a]", "-threads", "1"};
    std::vector<std::string> enc = EncodeWords(plan, runs[k]);
    cmd.insert(cmd.end(), enc.begin(), enc.end());
    cmd.insert(cmd.end(), {"-output_ts_offset", Seconds(runs[k].offsetMs), "-f", "mpegts", "-mpegts_m2ts_mode", "1",
                           part});
    if (std::getenv("BROADCAST_SHOW_GRAPH")) std::printf("%s\n", Graph(runs[k], hd, 0).c_str());
    fixture::RunResult r = fixture::RunProgram(cmd, "", "", 300000);
    if (r.status != 0) return "ffmpeg failed for " + part + ": " + r.err + r.out;
    fixture::Bytes bytes = fixture::ReadFile(part);
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    std::remove(part.c_str());
  }
  std::string stream = dir + "/" + name + ".m2ts";
  fixture::WriteFile(stream, joined);
  std::vector<std::string> cmd = importer;
  cmd.insert(cmd.end(), {stream, dir + "/" + name, "-start", "1700000000"});
  fixture::RunResult r = fixture::RunProgram(cmd);
  // Removed before the status is looked at, so the joined stream goes whether or not the import
  // worked.
  std::remove(stream.c_str());
  if (r.status != 0) return "import of " + name + " failed: " + r.out;
  return "";
}

Listing ParseListing(const std::string& out) {
  Listing listing;
  std::regex line(R"(Break (\d+) (\d+):(\d\d):(\d\d)\.(\d) to (\d+):(\d\d):(\d\d)\.(\d): ([a-z]+(, [a-z]+)*))");
  std::regex total(R"((\d+) breaks found)");
  std::istringstream in(out);
  std::string text, last;
  // Reads four groups from at on, as hours, minutes, seconds and tenths: 0:01:23.4 gives (0 * 60 +
  // 1) * 60 + 23 = 83 s, so 83400 ms. The start is in groups 2 to 5, the end in 6 to 9.
  auto ms = [](const std::smatch& m, int at) {
    return ((std::stoll(m[at]) * 60 + std::stoll(m[at + 1])) * 60 + std::stoll(m[at + 2])) * 1000 +
           std::stoll(m[at + 3]) * 100;
  };
  while (std::getline(in, text)) {
    std::smatch m;
    if (std::regex_match(text, m, line)) {
      if (std::stoul(m[1]) != listing.breaks.size() + 1) listing.problem = "break numbered out of turn: " + text;
      listing.breaks.push_back({ms(m, 2), ms(m, 6), m[10]});
    } else if (text.rfind("Break", 0) == 0) {
      // Only lines that begin with "Break" are held to the pattern; others pass unremarked unless
      // they come last.
      listing.problem = "malformed line: " + text;
    }
    last = text;
  }
  std::smatch m;
  // The match has to run before m[1] is read, because it fills m. A listing of "0 breaks found"
  // alone is well formed.
  listing.wellFormed = listing.problem.empty() && std::regex_match(last, m, total) &&
                       std::stoul(m[1]) == listing.breaks.size();
  if (!listing.wellFormed && listing.problem.empty()) listing.problem = "last line: " + last;
  return listing;
}

Score Match(const std::vector<TrueBreak>& truth, const std::vector<Found>& found, int64_t toleranceMs) {
  Score s;
  s.trueBreaks = int(truth.size());
  s.found = int(found.size());
  std::vector<bool> used(found.size(), false);
  for (const TrueBreak& t : truth) {
    for (size_t k = 0; k < found.size(); ++k) {
      int64_t a = std::abs(found[k].startMs - t.startMs), b = std::abs(found[k].endMs - t.endMs);
      // Each printed break serves one true break at most. The first that fits is taken, not the
      // nearest, and an error of exactly toleranceMs still fits.
      if (used[k] || a > toleranceMs || b > toleranceMs) continue;
      used[k] = true;
      ++s.matched;
      s.largestErrorMs = std::max(s.largestErrorMs, std::max(a, b));
      break;
    }
  }
  return s;
}

}  // namespace broadcast
