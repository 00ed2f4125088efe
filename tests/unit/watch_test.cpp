/*
 * Drives the relay's state machine with made-up events and times and checks the state, the
 * published status and the actions that come out. next takes a machine, one event and the time on
 * two clocks, and returns the new machine with the actions it asks for. Nothing here carries those
 * actions out, so what a client would report, such as RelayStarted after StartRelay, is fed in by
 * hand. feed chains the steps from the machines that connected and threePaths build. The back-off
 * has no randomness, so restart times can be compared exactly.
 */
#include "app/watch.h"

#include <gtest/gtest.h>

namespace app::watch {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using wireguard::Traffic;

// Two clocks that start together: restart deadlines are compared on t0's clock, handshakes and
// published times on w0's.
const Clock::time_point t0{};
const system_clock::time_point w0{1'700'000'000s};

// Moves both clocks by the same amount: 23 s reads as t0 + 23s for a deadline and as 1'700'000'023
// in the published state.
Now at(std::chrono::seconds since) {
  return {t0 + since, w0 + since};
}

// A connected machine whose relay client has carried the tunnel since t0 through path 1 of
// `links`, with one traffic reading taken as a baseline.
Machine connected(Traffic baseline = {w0 - 5s, 1000, 1000}, int links = 1) {
  Machine m;
  m.tunnel = "xturn0";
  m.path = conn::RelayPath{1, links, "udp"};
  // since is the same moment as w0 and pathSinceWall, written as a plain count of seconds; a
  // change to w0 has to be made here too.
  m.shown = conn::Connected{.since = 1'700'000'000, .tunnel = "xturn0", .relay = m.path};
  m.pathSinceWall = w0;
  m.backoff = Backoff({}, [] { return 0.5; });  // no spread: 0 s, 1 s, 2 s, …
  // The tables pick their handshakes with these in mind: one from w0 - 200s is 220 s old at the 20
  // s reading, past both values.
  m.limits = HealthLimits{15s, 150s};
  // A reading holds the handshake, the bytes received and the bytes sent, in that order. After the
  // default baseline, {w0 - 200s, 1000, 1148} means that 148 bytes went out and none came in.
  m.lastTraffic = baseline;
  return m;
}

// Path 1 of 3, so a failure can move on to another path in the same step. With the single path of
// connected() a failure goes to the back-off instead.
Machine threePaths() {
  return connected({w0 - 5s, 1000, 1000}, 3);
}

// `last` decides what a failure of this client leads to. After started(2, false) a RelayNotReady
// starts the next path at once; after started(3, true) it ends the pass and the back-off plans the
// next one.
Event started(int link, bool last) {
  return event::RelayStarted{conn::RelayPath{link, 3, "udp"}, last};
}

// The machine is kept beside the actions so that a test can look into it or feed it further
// events.
struct Run {
  Machine machine;
  std::vector<Action> actions;  // of all steps together
};

// Applies the events in order. Each time counts from t0, not from the event before, and may
// repeat: a Tick in the same second as a failure is how a restart with no delay gets started.
Run feed(Machine m, const std::vector<std::pair<std::chrono::seconds, Event>>& events) {
  Run run{std::move(m), {}};
  for (const auto& [when, e] : events) {
    auto step = next(std::move(run.machine), e, at(when));
    // The call above moved run.machine away, so it has to be filled again before the next event
    // uses it.
    run.machine = std::move(step.machine);
    run.actions.insert(run.actions.end(), step.actions.begin(), step.actions.end());
  }
  return run;
}

// Thirty minutes of readings, one every ten seconds, of counters that do (or do not) move.
std::vector<std::pair<std::chrono::seconds, Event>> readings(
    int64_t sentEach, int64_t receivedEach, std::optional<system_clock::time_point> handshake) {
  std::vector<std::pair<std::chrono::seconds, Event>> out;
  // 180 readings in steps of 10 s end at 1800 s. readings(500, 400, …) begins with 1400 bytes
  // received and 1500 sent and ends with 73000 and 91000.
  for (int64_t i = 1; i <= 180; ++i) {
    const auto when = std::chrono::seconds(10 * i);
    // The parameters name the sent bytes first while a reading takes the received bytes first,
    // hence the crossed order.
    out.push_back({when, event::Traffic{{handshake, static_cast<uint64_t>(1000 + i * receivedEach),
                                         static_cast<uint64_t>(1000 + i * sentEach)}}});
  }
  return out;
}

// Each case feeds its events to its own machine and compares the published state's name, the
// actions of all steps in order, and the relay's phase. The phase is checked besides the name
// because "reconnecting" covers both Planned, where a restart waits for its time, and Starting,
// where a client has been asked for.
TEST(Watch, TransitionTable) {
  using E = Event;
  struct Case {
    const char* name;
    Machine start;
    // On a single path a failure only plans the restart; it takes a Tick at or after the planned
    // time to start it. That is why RelayExited at 20s is so often followed by a Tick at 20s.
    std::vector<std::pair<std::chrono::seconds, Event>> events;
    std::string wantState;  // conn::stateName
    // The order is part of the contract: a client is stopped before its path is recorded as
    // failed, and only then is the next one started. RelayExited brings no StopRelay, since that
    // client is already gone, whereas RelayNotReady does bring one, even with the reason "exited".
    std::vector<Action> wantActions;
    // A signal leaves the phase alone: the case with a signal mid-pass ends "idle" yet still
    // Starting, because the machine only asks for Exit.
    Relay wantRelay;
  };
  // The single-path cases follow the delays 0 s, 1 s, 2 s. In the one with fresh settings the exit
  // at 20 s is failure 1 and restarts at 20 s, the failure at 21 s restarts at 22 s, and the one
  // at 23 s restarts at 25 s, with Refetch ahead of StartRelay. The ready limit is met exactly: a
  // client started at 20 s passes the Tick at 39 s and fails at 40 s. The silent path among three
  // is given up while its handshake is at most 28 s old, where the single-path cases have one over
  // 200 s old.
  const Case cases[] = {
      // An idle tunnel without keepalive: its handshake hours old, nothing moves for 30 minutes.
      {"idle 30 min", connected({w0 - 3h, 1000, 1000}), readings(0, 0, w0 - 3h), "connected", {}, Relay::Up},
      {"idle 30 min, never a handshake",
       connected({std::nullopt, 0, 0}),
       readings(0, 0, std::nullopt),
       "connected",
       {},
       Relay::Up},
      {"busy 30 min, old handshake but answered",
       connected(),
       readings(500, 400, w0 - 3h),
       "connected",
       {Action::RememberPath},
       Relay::Up},
      // Sending without receiving, the handshake past its limit: restart at once (attempt 1, 0 s).
      {"sending without receiving",
       connected({w0 - 200s, 1000, 1000}),
       {{20s, E{event::Traffic{{w0 - 200s, 1000, 1148}}}}, {20s, E{event::Tick{}}}},
       "reconnecting",
       {Action::StopRelay, Action::PathFailed, Action::StartRelay},
       Relay::Starting},
      // Persistent keepalives that nothing answers any more: each alone is let pass, together they
      // are traffic without an answer.
      {"keepalives unanswered, one per reading",
       connected({w0 - 200s, 1000, 1000}),
       {{20s, E{event::Traffic{{w0 - 200s, 1000, 1032}}}},
        {25s, E{event::Traffic{{w0 - 200s, 1000, 1064}}}},
        {25s, E{event::Tick{}}}},
       "reconnecting",
       {Action::StopRelay, Action::PathFailed, Action::StartRelay},
       Relay::Starting},
      {"sending without receiving, never a handshake",
       connected({std::nullopt, 0, 0}),
       {{20s, E{event::Traffic{{std::nullopt, 0, 148}}}}},
       "reconnecting",
       {Action::StopRelay, Action::PathFailed},
       Relay::Planned},
      {"the restarted client gets ready",
       connected(),
       {{20s, E{event::RelayExited{}}},
        {20s, E{event::Tick{}}},
        {20s, E{event::RelayStarted{conn::RelayPath{1, 1, "udp"}, true}}},
        {25s, E{event::RelayReady{}}}},
       "connected",
       {Action::PathFailed, Action::StartRelay},
       Relay::Up},
      // The loop is served while the client gets ready: the network goes away meanwhile.
      {"network lost while a restarted client gets ready",
       connected(),
       {{20s, E{event::RelayExited{}}}, {20s, E{event::Tick{}}}, {22s, E{event::NetworkLost{}}}},
       "waiting for network",
       {Action::PathFailed, Action::StartRelay, Action::StopRelay},
       Relay::Stopped},
      {"a readiness that comes after the network went is stale",
       connected(),
       {{20s, E{event::RelayExited{}}},
        {20s, E{event::Tick{}}},
        {22s, E{event::NetworkLost{}}},
        {23s, E{event::RelayReady{}}},
        {24s, E{event::Tick{}}}},
       "waiting for network",
       {Action::PathFailed, Action::StartRelay, Action::StopRelay},
       Relay::Stopped},
      {"network back after a loss: started over",
       connected(),
       {{20s, E{event::NetworkLost{}}},
        {30s, E{event::NetworkChanged{"network changed"}}},
        {30s, E{event::Tick{}}}},
       "reconnecting",
       {Action::StopRelay, Action::UseNetwork, Action::StartRelay},
       Relay::Starting},
      {"not ready: planned again with the next delay",
       connected(),
       {{20s, E{event::RelayExited{}}},
        {20s, E{event::Tick{}}},
        {50s, E{event::RelayNotReady{}}},
        {50s, E{event::Tick{}}}},
       "reconnecting",
       {Action::PathFailed, Action::StartRelay, Action::StopRelay, Action::PathFailed},
       Relay::Planned},
      {"a restart waits for its delay",
       connected(),
       {{20s, E{event::RelayExited{}}},
        {20s, E{event::Tick{}}},
        {21s, E{event::RelayExited{}}},  // ignored: the starting client's failure is RelayNotReady
        {21s, E{event::RelayNotReady{}}},
        {21s, E{event::Tick{}}},
        {22s, E{event::Tick{}}}},
       "reconnecting",
       {Action::PathFailed, Action::StartRelay, Action::StopRelay, Action::PathFailed, Action::StartRelay},
       Relay::Starting},
      {"every third failure in a row fetches fresh settings first",
       connected(),
       {{20s, E{event::RelayExited{}}},
        {20s, E{event::Tick{}}},
        {21s, E{event::RelayNotReady{}}},
        {22s, E{event::Tick{}}},
        {23s, E{event::RelayNotReady{}}},
        {25s, E{event::Tick{}}}},
       "reconnecting",
       {Action::PathFailed, Action::StartRelay, Action::StopRelay, Action::PathFailed, Action::StartRelay,
        Action::StopRelay, Action::PathFailed, Action::Refetch, Action::StartRelay},
       Relay::Starting},

      // Several paths: within a pass the next one starts at once, whatever made the last one fail.
      {"the running path exits: the next path at once",
       threePaths(),
       {{20s, E{event::RelayExited{}}}},
       "reconnecting",
       {Action::PathFailed, Action::StartRelay},
       Relay::Starting},
      {"the running path is silent: given up long before its handshake ages",
       threePaths(),
       {{10s, E{event::Traffic{{w0 - 5s, 1000, 1000}}}},
        {12s, E{event::Traffic{{w0 - 5s, 1000, 1148}}}},
        {22s, E{event::Traffic{{w0 - 5s, 1000, 1296}}}},
        {23s, E{event::Traffic{{w0 - 5s, 1000, 1444}}}}},
       "reconnecting",
       {Action::StopRelay, Action::PathFailed, Action::StartRelay},
       Relay::Starting},
      {"one keepalive after the last answer is not silence",
       threePaths(),
       {{10s, E{event::Traffic{{w0 - 5s, 1000, 1000}}}},
        {20s, E{event::Traffic{{w0 - 5s, 1000, 1032}}}},
        {600s, E{event::Traffic{{w0 - 5s, 1000, 1032}}}}},
       "connected",
       {},
       Relay::Up},
      {"a started path not ready within its limit: the next at once",
       threePaths(),
       {{20s, E{event::RelayExited{}}},
        {20s, started(2, false)},
        {39s, E{event::Tick{}}},
        {40s, E{event::Tick{}}}},
       "reconnecting",
       {Action::PathFailed, Action::StartRelay, Action::StopRelay, Action::PathFailed, Action::StartRelay},
       Relay::Starting},
      {"a started client gone before it was ready: the next at once",
       threePaths(),
       {{20s, E{event::RelayExited{}}}, {20s, started(2, false)}, {21s, E{event::RelayNotReady{"exited"}}}},
       "reconnecting",
       {Action::PathFailed, Action::StartRelay, Action::StopRelay, Action::PathFailed, Action::StartRelay},
       Relay::Starting},
      {"the last path of the pass fails: the back-off plans the next pass",
       threePaths(),
       {{20s, E{event::RelayExited{}}},
        {20s, started(2, false)},
        {21s, E{event::RelayNotReady{"exited"}}},
        {21s, started(3, true)},
        {41s, E{event::Tick{}}}},
       "reconnecting",
       {Action::PathFailed, Action::StartRelay, Action::StopRelay, Action::PathFailed, Action::StartRelay,
        Action::StopRelay, Action::PathFailed},
       Relay::Planned},
      {"the next path gets ready",
       threePaths(),
       {{20s, E{event::RelayExited{}}}, {20s, started(2, false)}, {23s, E{event::RelayReady{}}}},
       "connected",
       {Action::PathFailed, Action::StartRelay},
       Relay::Up},
      {"a signal while the next path gets ready",
       threePaths(),
       {{20s, E{event::RelayExited{}}}, {20s, started(2, false)}, {21s, E{event::Signal{}}}},
       "idle",
       {Action::PathFailed, Action::StartRelay, Action::Exit},
       Relay::Starting},
      {"a readiness deadline is not judged once the network is gone",
       threePaths(),
       {{20s, E{event::RelayExited{}}},
        {20s, started(2, false)},
        {22s, E{event::NetworkLost{}}},
        {60s, E{event::Tick{}}}},
       "waiting for network",
       {Action::PathFailed, Action::StartRelay, Action::StopRelay},
       Relay::Stopped},
      {"a change of network mid-pass: a new pass on the new network",
       threePaths(),
       {{20s, E{event::RelayExited{}}},
        {20s, started(2, false)},
        {21s, E{event::NetworkChanged{"network changed"}}},
        {21s, E{event::Tick{}}}},
       "reconnecting",
       {Action::PathFailed, Action::StartRelay, Action::StopRelay, Action::UseNetwork, Action::StartRelay},
       Relay::Starting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // feed takes the machine by value, so the table's entry is copied and stays as written.
    auto run = feed(c.start, c.events);
    EXPECT_EQ(conn::stateName(run.machine.shown), c.wantState);
    EXPECT_EQ(run.actions, c.wantActions);
    EXPECT_EQ(run.machine.relay, c.wantRelay);
  }
}

// The signal must bring out Exit and nothing else, without a StopRelay or PathFailed, even when a
// client is running or still starting.
TEST(Watch, ASignalEndsTheRunInEveryState) {
  const std::vector<std::pair<const char*, std::vector<std::pair<std::chrono::seconds, Event>>>> paths = {
      {"connected", {}},
      {"planned", {{20s, Event{event::RelayExited{}}}}},
      {"starting", {{20s, Event{event::RelayExited{}}}, {20s, Event{event::Tick{}}}}},
      {"starting, its limit running", {{20s, Event{event::RelayExited{}}}, {20s, started(1, true)}}},
      {"no network", {{20s, Event{event::NetworkLost{}}}}},
  };
  for (const auto& [name, path] : paths) {
    SCOPED_TRACE(name);
    // The connected case has no events, and feed then hands the machine back as it was.
    auto run = feed(connected(), path);
    // Stepped directly instead of through feed, so that step.actions holds what the signal alone
    // brought, without the actions of the events before it. 30s lies after the last event of each
    // path.
    auto step = next(run.machine, event::Signal{}, at(30s));
    EXPECT_EQ(step.actions, std::vector<Action>{Action::Exit});
    EXPECT_EQ(step.machine.shown, conn::State{conn::Idle{}});
  }
}

TEST(Watch, PublishedDetailsFollowTheReadingsAndTheRestart) {
  // The handshake at w0 + 8s is read at 10 s, which gives an age of 2 s. The byte counts are
  // published as read, 5120 and 4096, not as the growth over the baseline of 1000.
  auto run = feed(connected({w0 - 5s, 1000, 1000}), {{10s, Event{event::Traffic{{w0 + 8s, 5120, 4096}}}}});
  EXPECT_EQ(run.machine.shown, (conn::State{conn::Connected{.since = 1'700'000'000,
                                                            .tunnel = "xturn0",
                                                            .relay = conn::RelayPath{1, 1, "udp"},
                                                            .handshakeAge = 2,
                                                            .rxBytes = 5120,
                                                            .txBytes = 4096}}));

  // The path that took over is what is shown, on the same tunnel.
  run =
      feed(threePaths(),
           {{20s, Event{event::RelayExited{}}}, {20s, started(2, false)}, {23s, Event{event::RelayReady{}}}});
  // since starts again with the new path: ready at 23 s gives 1'700'000'023, not the 1'700'000'000
  // of path 1. Handshake age and byte counts stay at their defaults, as no reading has come in
  // since.
  EXPECT_EQ(run.machine.shown,
            (conn::State{conn::Connected{
                .since = 1'700'000'023, .tunnel = "xturn0", .relay = conn::RelayPath{2, 3, "udp"}}}));

  // Three deaths in a row on the old network: the change starts the back-off from its first step.
  run = feed(connected(), {{20s, Event{event::RelayExited{}}},
                           {20s, Event{event::Tick{}}},
                           {21s, Event{event::RelayNotReady{}}},
                           {22s, Event{event::Tick{}}},
                           {23s, Event{event::RelayNotReady{}}},
                           {24s, Event{event::NetworkChanged{"network changed"}}}});
  // The third failure, at 23 s, had a delay of 2 s and would have restarted at 25 s. The change of
  // network replaces that plan with attempt 1 and its delay of 0 s, so the restart is due at 24 s.
  EXPECT_EQ(run.machine.shown, (conn::State{conn::Reconnecting{"network changed", 1, 1'700'000'024}}));
  // The same moment as in the state above, on the clock that deadlines are kept in.
  EXPECT_EQ(run.machine.restartAt, t0 + 24s);
}

TEST(Watch, TheBackOffWaitsBetweenPassesNotBetweenPaths) {
  auto run = feed(threePaths(), {{20s, Event{event::RelayExited{}}},
                                 {20s, started(2, false)},
                                 {21s, Event{event::RelayNotReady{"exited"}}}});
  // No restart time is set after path 2 fails, because path 3 was asked for in that same step and
  // nothing is left to wait for.
  EXPECT_EQ(run.machine.restartAt, std::nullopt);
  // The reason is the text that RelayNotReady carried.
  EXPECT_EQ(run.machine.failure, "exited");

  // The first pass is over: the next begins after the first delay (none), the one after that
  // after the second (1 s).
  run = feed(std::move(run.machine), {{21s, started(3, true)}, {22s, Event{event::RelayNotReady{"exited"}}}});
  // The machine goes on from the run above. Path 3 is the last of its pass, so its failure at 22 s
  // is the first to reach the back-off, whose first delay is 0 s.
  EXPECT_EQ(run.machine.restartAt, t0 + 22s);
  // The Tick falls exactly on the restart time, and a deadline that equals the present counts as
  // reached. Without it the second pass would not begin.
  run = feed(std::move(run.machine), {{22s, Event{event::Tick{}}},
                                      {22s, started(1, false)},
                                      {23s, Event{event::RelayNotReady{"exited"}}},
                                      {23s, started(2, false)},
                                      {24s, Event{event::RelayNotReady{"exited"}}},
                                      {24s, started(3, true)},
                                      {25s, Event{event::RelayNotReady{"exited"}}}});
  EXPECT_EQ(run.machine.relay, Relay::Planned);
  EXPECT_EQ(run.machine.restartAt, t0 + 26s);
  // Six clients have failed by now, but the attempt is 2 because passes are counted and not paths.
  // The second pass ended at 25 s, and the delay of 1 s makes that 26 s.
  EXPECT_EQ(run.machine.shown, (conn::State{conn::Reconnecting{"relay exited", 2, 1'700'000'026}}));

  // The ready limit's failure names it, for the path's record.
  run = feed(threePaths(),
             {{20s, Event{event::RelayExited{}}}, {20s, started(2, false)}, {40s, Event{event::Tick{}}}});
  // The 20 s run from RelayStarted at 20 s to the Tick at 40 s.
  EXPECT_EQ(run.machine.failure, "not ready within 20 s");
}

TEST(Watch, APathThatCarriesTrafficIsRememberedOnce) {
  // In the first case the reading at 10 s equals the baseline and proves nothing, the one at 20 s
  // shows 200 bytes received, and the one at 30 s must not bring the action again. In the second
  // case the counters never move, but the handshake at w0 + 2s is later than pathSinceWall, which
  // is enough.
  const std::vector<std::pair<const char*, std::vector<std::pair<std::chrono::seconds, Event>>>> cases = {
      {"bytes came in",
       {{10s, Event{event::Traffic{{w0 - 5s, 1000, 1000}}}},
        {20s, Event{event::Traffic{{w0 - 5s, 1200, 1200}}}},
        {30s, Event{event::Traffic{{w0 - 5s, 1400, 1400}}}}}},
      {"a handshake since it became ready",
       {{10s, Event{event::Traffic{{w0 + 2s, 1000, 1000}}}},
        {20s, Event{event::Traffic{{w0 + 2s, 1000, 1000}}}}}},
  };
  for (const auto& [name, events] : cases) {
    SCOPED_TRACE(name);
    auto run = feed(threePaths(), events);
    // Comparing the whole list also shows that the path was neither given up nor remembered a
    // second time.
    EXPECT_EQ(run.actions, std::vector<Action>{Action::RememberPath});
  }
  // The next path is remembered on its own.
  auto run = feed(threePaths(), {{10s, Event{event::Traffic{{w0 + 2s, 1000, 1000}}}},
                                 {20s, Event{event::RelayExited{}}},
                                 {20s, started(2, false)},
                                 {21s, Event{event::RelayReady{}}},
                                 {30s, Event{event::Traffic{{w0 + 2s, 1100, 1100}}}},
                                 {40s, Event{event::Traffic{{w0 + 25s, 1100, 1100}}}}});
  // Path 2 became ready at 21 s, so the handshake of 25 s in the last reading belongs to it. That
  // path 1 was already remembered must not keep path 2 from being remembered too.
  EXPECT_EQ(run.actions, (std::vector<Action>{Action::RememberPath, Action::PathFailed, Action::StartRelay,
                                              Action::RememberPath}));
}

}  // namespace
}  // namespace app::watch
