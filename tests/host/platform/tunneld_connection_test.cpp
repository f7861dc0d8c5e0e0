// The Linux tunnel sessions against a stand-in for brem-tunneld: the service absent, refusing,
// speaking another version, dying and coming back, pushing each state, failing a start, and
// the last-error record the host writes.
#include "host/platform/tunneld_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "host/core/provider_contract.h"
#include "host/platform/tunneld_profile_store.h"
#include "host/platform/tunneld_provider_bundle.h"
#include "host/platform/host_platform.h"
#include "host/platform/tunneld_system_extension_manager.h"
#include "host/tunnel/tunnel_services.h"
#include "host/tunnel/packaging.h"
#include "runtime/mock_time_event_loop.h"
#include "tests/host/platform/fake_tunneld.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace brem {
namespace {

namespace protocol = tunneld::protocol;
namespace contract = provider_contract;
using brem::testing::FakeTunneld;
using brem::testing::runTask;


// A complete configuration for the user running the test. Tests add keys to a copy or spoil one of
// them.
ValueMap providerConfiguration() {
  return ValueMap{{contract::kWgQuickConfigKey, std::string("[Interface]\nPrivateKey = x\n")},
                  {contract::kUidKey, Value(static_cast<std::int64_t>(::getuid()))},
                  {contract::kModeSignatureKey, std::string("systemextension|packet-tunnel-provider-systemextension")}};
}

// An answer with a non-zero errno is a refusal, and its message is the text the user gets to see.
protocol::Answer failed(int errnoValue, std::string message) {
  protocol::Answer answer;
  answer.errnoValue = errnoValue;
  answer.message = std::move(message);
  return answer;
}

// Gives nothing when the file cannot be opened, so a missing record is not mistaken for an empty
// one.
std::optional<std::string> readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test its own folder, so the socket and the last-error record of one test cannot reach
// another. A test makes its session in its own body, which means the session is gone before the
// loop and the container it was built on.
class TunneldSessionTest : public ::testing::Test {
 protected:
  std::filesystem::path socket() const { return dir_.path() / "tunneld.sock"; }
  std::filesystem::path lastErrorFile() const {
    return dir_.path() / "groups" / contract::kAppGroupIdentifier / contract::kLastErrorFileName;
  }
  // Needs no running service. The session connects while the loop runs and tries again when the
  // service is away.
  std::shared_ptr<TunneldSession> makeSession() {
    return std::make_shared<TunneldSession>(loop_, socket(), appGroup_);
  }
  // Runs the loop until `connection` reads `status`; false when it never does.
  bool reaches(const TunnelConnection& connection, TunnelStatus status) {
    return loop_.runUntil([&] { return connection.status() == status; }, std::chrono::seconds(30));
  }

  ::brem::testing::TempDir dir_;
  MockTimeEventLoop loop_;
  // Must stay below `dir_`: members are initialised in declaration order and this one uses its
  // path.
  DirectoryAppGroupContainer appGroup_{dir_.path() / "groups"};
};

TEST_F(TunneldSessionTest, AnAbsentServiceIsNamedWithWhatToDo) {
  auto session = makeSession();
  TunneldConnection connection(session, "profile-1", providerConfiguration());
  try {
    // With no service there, the start throws at once instead of failing later through the status.
    connection.startTunnel();
    FAIL() << "started without a service";
  } catch (const HostError& error) {
    EXPECT_EQ(error.domain(), kTunneldErrorDomain);
    EXPECT_NE(error.localizedDescription().find("sudo systemctl enable --now brem-tunneld"), std::string::npos);
  }
  // Not "disconnected": with the service gone nobody knows whether an interface is up.
  ASSERT_TRUE(loop_.runUntil([&] { return connection.condition().cause.has_value(); }));
  EXPECT_EQ(connection.status(), TunnelStatus::invalid);
  EXPECT_NE(connection.condition().cause->find("sudo systemctl enable --now brem-tunneld"), std::string::npos);
  // Asking the provider fails as an error, not as "no configuration".
  EXPECT_NE(::brem::testing::failureOf(loop_, connection.sendProviderMessage({0x00})).find("not running"),
            std::string::npos);
}

// Each state the service pushes, as a profile's connection reads it.
TEST_F(TunneldSessionTest, TheConnectionShowsEveryPushedStateAsItIs) {
  // The service listens before the session is made, so the session's first attempt can already
  // succeed.
  FakeTunneld service(socket());
  auto session = makeSession();
  TunneldConnection connection(session, "profile-1", providerConfiguration());
  struct Case {
    FakeTunneld::State pushed;
    TunnelStatus status;
  };
  // The status follows the pushed number, not the state's name: "error" comes with 1 and therefore
  // reads as disconnected, with its cause kept beside it. Neighbouring rows must differ in state
  // or blocking, or the wait below would pass on the previous row's values.
  const Case cases[] = {
      {{"connecting", 2, false, ""}, TunnelStatus::connecting},
      {{"connected", 3, false, ""}, TunnelStatus::connected},
      {{"reconnecting", 4, false, ""}, TunnelStatus::reasserting},
      {{"error", 1, true, "The server stopped answering: no handshake with 192.0.2.1:51820 for 60 s."},
       TunnelStatus::disconnected},
      {{"disconnecting", 5, true, ""}, TunnelStatus::disconnecting},
      {{"disconnected", 1, true, ""}, TunnelStatus::disconnected},
      {{"disconnected", 1, false, ""}, TunnelStatus::disconnected},
  };
  for (const auto& entry : cases) {
    service.setState(entry.pushed);
    // Waits for both fields, because the last two rows have the same state and differ only in
    // blocking.
    ASSERT_TRUE(loop_.runUntil([&] { return session->mirror().state == entry.pushed.state &&
                                            session->mirror().blocking == entry.pushed.blocking; }))
        << entry.pushed.state;
    EXPECT_EQ(connection.status(), entry.status) << entry.pushed.state;
    TunnelCondition condition = connection.condition();
    EXPECT_EQ(condition.blocking, entry.pushed.blocking) << entry.pushed.state;
    EXPECT_EQ(condition.cause.value_or(""), entry.pushed.cause) << entry.pushed.state;
  }
  // The watch pushes; nothing polls.
  EXPECT_TRUE(service.operations().empty());
}

TEST_F(TunneldSessionTest, AServiceThatDiesIsSaidToBeGoneAndItsSessionIsTakenBackWhenItReturns) {
  // The session exists before any service does, so it has to find both services below by trying
  // again.
  auto session = makeSession();
  TunneldConnection connection(session, "profile-1", providerConfiguration());
  {
    FakeTunneld service(socket());
    service.setState({"disconnected", 1, true, ""});
    // Blocking can only come from the push, so it proves that the state arrived.
    ASSERT_TRUE(loop_.runUntil([&] { return connection.condition().blocking; }));
    EXPECT_EQ(connection.status(), TunnelStatus::disconnected);
  }
  // Clears the path, so the session finds no service there until the second one listens.
  std::filesystem::remove(socket());
  ASSERT_TRUE(loop_.runUntil([&] { return connection.status() == TunnelStatus::invalid; }));
  EXPECT_NE(connection.condition().cause.value_or("").find("brem-tunneld"), std::string::npos);

  // Back with a tunnel that outlived the program: shown as connected, never stopped.
  FakeTunneld service(socket());
  service.setState({"connected", 3, false, ""});
  ASSERT_TRUE(reaches(connection, TunnelStatus::connected));
  // The message about the missing service must go once the service is back, or the user would read
  // it next to a working tunnel.
  EXPECT_FALSE(connection.condition().cause);
  EXPECT_TRUE(service.operations().empty());
}

TEST_F(TunneldSessionTest, AnotherVersionOfTheServiceIsNamedNotTakenForAbsent) {
  FakeTunneld service(socket());
  // The host speaks version 2, as the activation test below shows.
  service.setVersion("1");
  auto session = makeSession();
  TunneldConnection connection(session, "profile-1", providerConfiguration());
  ASSERT_TRUE(loop_.runUntil([&] { return connection.condition().cause.has_value(); }));
  // The status is the same as for an absent service. Only the cause tells the user that the
  // service runs but does not match.
  EXPECT_EQ(connection.status(), TunnelStatus::invalid);
  EXPECT_NE(connection.condition().cause->find("different version"), std::string::npos) << *connection.condition().cause;
}

TEST_F(TunneldSessionTest, ARefusedStartLeavesTheServiceMessageAsLastError) {
  FakeTunneld service(socket());
  // Refuses each start the way the service does for a configuration it will not accept.
  service.setHandler([](const protocol::Request& request) {
    if (std::holds_alternative<protocol::StartRequest>(request)) {
      return failed(EINVAL, "The WireGuard configuration was refused: line 2: PostUp is not allowed");
    }
    return protocol::Answer{};
  });
  std::ofstream(dir_.path() / "stale") << "";
  auto session = makeSession();
  TunneldConnection connection(session, "profile-1", providerConfiguration());
  // Does not throw, unlike a start without a service: the refusal arrives later and shows through
  // the status.
  connection.startTunnel();
  // Taken at once, as the system does: the manager's start wait sees it started.
  EXPECT_EQ(connection.status(), TunnelStatus::connecting);
  ASSERT_TRUE(reaches(connection, TunnelStatus::disconnected));
  // The record is there by the time the status falls.
  auto record = readText(lastErrorFile());
  ASSERT_TRUE(record);
  // The text begins after a newline because the record's first line is for the attempt. This
  // answer carries no attempt identifier, so that line is not compared.
  EXPECT_NE(record->find("\nThe WireGuard configuration was refused: line 2: PostUp is not allowed\n"),
            std::string::npos);
  // A refused start is sent once and not tried again.
  EXPECT_EQ(service.operations(), std::vector<std::string>{"start"});
}

TEST_F(TunneldSessionTest, AStartThatFallsRecordsThatAttemptsErrorButAStopRecordsNothing) {
  FakeTunneld service(socket());
  // The status is pushed from inside the handler, before the answer leaves, so the host may see
  // the two in either order.
  service.setHandler([&service](const protocol::Request& request) {
    protocol::Answer answer;
    if (std::holds_alternative<protocol::StartRequest>(request)) {
      answer.fields.add("attempt_id", "1700000000-1");
      service.setStatus(2);
    } else if (std::holds_alternative<protocol::StopRequest>(request)) {
      service.setStatus(1);
    }
    return answer;
  });
  auto session = makeSession();
  TunneldConnection connection(session, "profile-1", providerConfiguration());
  // Two profiles share one session, as they share the machine's one tunnel. This one never starts
  // anything.
  TunneldConnection other(session, "profile-2", providerConfiguration());
  connection.startTunnel();
  // The start must have reached the service before 3 is pushed, or the handler's 2 would follow it
  // and undo it.
  ASSERT_TRUE(loop_.runUntil([&] { return service.operations().size() == 1; }));
  ASSERT_TRUE(reaches(connection, TunnelStatus::connecting));
  service.setStatus(3);
  ASSERT_TRUE(reaches(connection, TunnelStatus::connected));
  // The machine's one tunnel belongs to the profile that started it.
  EXPECT_EQ(other.status(), TunnelStatus::disconnected);

  const std::string cause = "The server stopped answering: no handshake with 192.0.2.1:51820 for 60 s.";
  // The tunnel falls by itself, with no stop asked for, which is the case that must leave a
  // record.
  service.setState({"error", 1, true, cause});
  ASSERT_TRUE(reaches(connection, TunnelStatus::disconnected));
  // The attempt identifier from the start's answer is the first line and the pushed cause the
  // second, so a reader can match the error to its attempt.
  EXPECT_EQ(readText(lastErrorFile()), "1700000000-1\n" + cause + "\n");
  EXPECT_TRUE(connection.condition().blocking);
  // The machine's block shows on every profile: any of them can lift it.
  EXPECT_TRUE(other.condition().blocking);

  // A new start forgets the old record; a stop the user asked for leaves none.
  connection.startTunnel();
  // The count includes the first start, so 2 means that the second one has arrived.
  ASSERT_TRUE(loop_.runUntil([&] { return service.operations().size() == 2; }));
  service.setStatus(3);
  ASSERT_TRUE(reaches(connection, TunnelStatus::connected));
  // Were the old record still here, a later failure could be explained with the cause of an
  // earlier attempt.
  EXPECT_FALSE(std::filesystem::exists(lastErrorFile()));
  connection.stopTunnel();
  // Shown at once, before the service has heard of the stop.
  EXPECT_EQ(connection.status(), TunnelStatus::disconnecting);
  ASSERT_TRUE(reaches(connection, TunnelStatus::disconnected));
  EXPECT_FALSE(std::filesystem::exists(lastErrorFile()));
  EXPECT_EQ(service.operations(), (std::vector<std::string>{"start", "start", "stop"}));
}

// A quit or a disconnect right after Connect: the start is still being prepared (its last
// error removed, on the request thread) when the stop comes. The stop must be the last word.
TEST_F(TunneldSessionTest, AStopThatComesWhileAStartIsPreparedIsNotOvertakenByIt) {
  FakeTunneld service(socket());
  // The service's status simply follows the last request, so a start sent after the stop would end
  // as a running tunnel.
  service.setHandler([&service](const protocol::Request& request) {
    if (std::holds_alternative<protocol::StartRequest>(request)) service.setStatus(2);
    if (std::holds_alternative<protocol::StopRequest>(request)) service.setStatus(1);
    return protocol::Answer{};
  });
  auto session = makeSession();
  TunneldConnection connection(session, "profile-1", providerConfiguration());
  connection.startTunnel();
  // The loop does not run between the two calls, so the start cannot have been finished and sent
  // by the loop in between.
  connection.stopTunnel();
  ASSERT_TRUE(loop_.runUntil([&] { return !service.operations().empty(); }));
  // Gives a late start time to go out, so that the next check would catch it.
  loop_.fastForwardBy(std::chrono::seconds(1));
  // The start is dropped, not sent and then stopped: the service sees the stop alone.
  EXPECT_EQ(service.operations(), std::vector<std::string>{"stop"});
  EXPECT_EQ(service.operations().back(), "stop");

  // A start that has gone out stays ahead of the stop that follows it.
  connection.startTunnel();
  // Once the service has the start it can no longer be dropped, so the stop has to follow it.
  ASSERT_TRUE(loop_.runUntil([&] { return service.operations().size() == 2; }));
  connection.stopTunnel();
  ASSERT_TRUE(loop_.runUntil([&] { return service.operations().size() == 3; }));
  EXPECT_EQ(service.operations(), (std::vector<std::string>{"stop", "start", "stop"}));
  ASSERT_TRUE(reaches(connection, TunnelStatus::disconnected));
}

// A push older than our own request's answer cannot undo what the request did.
TEST_F(TunneldSessionTest, AStopShowsDisconnectingUntilTheServiceHasCaughtUp) {
  FakeTunneld service(socket());
  service.setState({"connected", 3, false, ""});
  auto session = makeSession();
  TunneldConnection connection(session, "profile-1", providerConfiguration());
  ASSERT_TRUE(reaches(connection, TunnelStatus::connected));
  std::uint64_t answered = 0;
  service.setHandler([&](const protocol::Request& request) {
    protocol::Answer answer;
    if (std::holds_alternative<protocol::StopRequest>(request)) {
      // The answer names the push number from which the stop counts. With the mirror at 5 it says
      // 8: the stale connected push is 6, disconnecting is 7 and disconnected is 8.
      answered = session->mirror().sequence + 3;
      answer.fields.add("seq", std::to_string(answered));
    }
    return answer;
  });
  connection.stopTunnel();
  ASSERT_TRUE(loop_.runUntil([&] { return service.operations().size() == 1; }));
  service.setState({"connected", 3, false, ""});  // pushed before the stop took effect
  // True once exactly one push has arrived since the stop was answered, so the stale state is
  // known to have been read.
  ASSERT_TRUE(loop_.runUntil([&] { return session->mirror().sequence + 2 == answered; }));
  // The mirror says connected again, but its number is below the one in the answer, so the
  // connection keeps showing the stop.
  EXPECT_EQ(connection.status(), TunnelStatus::disconnecting);
  service.setState({"disconnecting", 5, false, ""});
  // This push reaches the number from the answer, and from here the pushed state counts again.
  service.setState({"disconnected", 1, false, ""});
  ASSERT_TRUE(reaches(connection, TunnelStatus::disconnected));
}

TEST_F(TunneldSessionTest, ProviderMessagesCarryTheRepliesAndTheRefusals) {
  FakeTunneld service(socket());
  // Counts provider messages only, because other requests return before it is raised. Each of the
  // three calls below thus meets its own case.
  int round = 0;
  service.setHandler([&round](const protocol::Request& request) {
    protocol::Answer answer;
    if (!std::holds_alternative<protocol::ProviderMessageRequest>(request)) return answer;
    switch (round++) {
      case 0:
        // The reply has several lines and has to come back joined as it was, with its last
        // newline.
        answer.fields.addLines("reply", "listen_port=51820\nlast_handshake_time_sec=1\n");
        return answer;
      case 1:
        return answer;  // no reply: the tunnel is still connecting
      default:
        return failed(EPERM, "The tunnel belongs to another user");
    }
  });
  auto session = makeSession();
  TunneldConnection connection(session, "profile-1", providerConfiguration());
  auto reply = runTask(loop_, connection.sendProviderMessage({0x00}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply->begin(), reply->end()), "listen_port=51820\nlast_handshake_time_sec=1\n");
  // An answer without a reply is a normal result with no value, not an error. The caller can ask
  // again later.
  EXPECT_FALSE(runTask(loop_, connection.sendProviderMessage({0x00})));
  // A refusal is an error, and the service's own words arrive unchanged.
  EXPECT_EQ(::brem::testing::failureOf(loop_, connection.sendProviderMessage({0x00})),
            "The tunnel belongs to another user");
}

TEST(TunneldStartRequest, TakesTheProviderConfigurationKeysAndRefusesMalformedOnes) {
  ValueMap tcp = providerConfiguration();
  tcp.set(contract::kTransportTcpEndpointKey, std::string("relay.example:443"));
  tcp.set(contract::kTransportTcpLocalUdpPortKey, Value(static_cast<std::int64_t>(40000)));
  protocol::StartRequest request = tunneldStartRequest(tcp);
  // The uid comes from the configuration, where the helper put the uid of this process.
  EXPECT_EQ(request.uid, ::getuid());
  EXPECT_EQ(request.transportTcpEndpoint, "relay.example:443");
  EXPECT_EQ(request.transportTcpLocalUdpPort, 40000);

  // Each row damages a single key of a good configuration, so the error can only come from that
  // key.
  struct Case {
    const char* name;
    std::function<void(ValueMap&)> spoil;
  };
  // The numbers must be refused, not cut to size: as unsigned 32 bits -1 would become 4294967295,
  // and as 16 bits 70000 would become 4464.
  const Case cases[] = {
      {"no text", [](ValueMap& map) { map.erase(contract::kWgQuickConfigKey); }},
      {"uid text", [](ValueMap& map) { map.set(contract::kUidKey, std::string("0")); }},
      {"negative uid", [](ValueMap& map) { map.set(contract::kUidKey, Value(static_cast<std::int64_t>(-1))); }},
      {"port too big",
       [](ValueMap& map) { map.set(contract::kTransportTcpLocalUdpPortKey, Value(static_cast<std::int64_t>(70000))); }},
  };
  for (const auto& entry : cases) {
    // A new copy for each row, so the damage does not add up.
    ValueMap spoiled = providerConfiguration();
    entry.spoil(spoiled);
    EXPECT_THROW((void)tunneldStartRequest(spoiled), HostError) << entry.name;
  }
  // No configuration at all is refused with the same kind of error as a bad one.
  EXPECT_THROW((void)tunneldStartRequest(std::nullopt), HostError);
}

// --- Activation and preflight ---

class RecordingDelegate final : public SystemExtensionRequestDelegate {
 public:
  // Agrees to any replacement, so an activation is not held up by this question.
  ExtensionReplacementAction actionForReplacingExtension(const std::string&, const std::string&) override {
    return ExtensionReplacementAction::replace;
  }
  void requestNeedsUserApproval() override { approvalAsked = true; }
  void requestDidFinish(std::int64_t result) override { finished = result; }
  void requestDidFail(const HostError& error) override { failure = error; }

  bool approvalAsked = false;
  // Stays empty until an answer comes, which keeps a result of 0 apart from no result yet.
  std::optional<std::int64_t> finished;
  std::optional<HostError> failure;
  // Kept as the last member: members are destroyed in reverse order, so the weak pointers end
  // before the fields a late reply would write to.
  WeakPtrFactory<SystemExtensionRequestDelegate> factory{this};
};

TEST(TunneldActivation, FinishesOnlyWhenTheServiceSpeaksOurVersion) {
  struct Case {
    const char* name;
    bool serviceRuns;
    std::function<protocol::Answer()> versionAnswer;
    // With a value the activation must fail with this code, and the message must contain `advice`.
    std::optional<int> code;   // nothing: finished
    const char* advice;
  };
  // Builds a handler that reports the given version. It keeps only the pointer, which is enough
  // for the string literals used here.
  auto version = [](const char* number) {
    return [number] {
      protocol::Answer answer;
      answer.fields.add("protocol_version", number);
      return answer;
    };
  };
  // Each failure has its own code and its own way out: restart an outdated service, join the
  // group, or enable a service that is not there. The null handler of the last row is never
  // installed, as no service is made for it.
  const Case cases[] = {
      {"our version", true, version("2"), std::nullopt, ""},
      {"another version", true, version("1"), EPROTONOSUPPORT, "sudo systemctl restart brem-tunneld"},
      {"not allowed", true, [] { return failed(EACCES, "Not allowed"); }, EACCES, "brem-vpn group"},
      {"absent", false, nullptr, ENOENT, "sudo systemctl enable --now brem-tunneld"},
  };
  for (const auto& entry : cases) {
    ::brem::testing::TempDir dir;
    MockTimeEventLoop loop;
    // Declared before the manager, so it outlives it. In the absent row it stays empty and nothing
    // ever creates the socket.
    std::optional<FakeTunneld> service;
    if (entry.serviceRuns) {
      service.emplace(dir.path() / "tunneld.sock");
      service->setHandler([&](const protocol::Request&) { return entry.versionAnswer(); });
    }
    TunneldSystemExtensionManager manager(loop, dir.path() / "tunneld.sock");
    RecordingDelegate delegate;
    manager.submitActivationRequest(contract::kSystemExtensionIdentifier, delegate.factory.getWeakPtr());
    // The result must come through the loop. A reply from inside the submit would reach a caller
    // that is still in the middle of its own call.
    EXPECT_FALSE(delegate.finished || delegate.failure) << entry.name << ": answered inside the submit";
    ASSERT_TRUE(loop.runUntil([&] { return delegate.finished || delegate.failure; })) << entry.name;
    EXPECT_FALSE(delegate.approvalAsked);
    if (!entry.code) {
      EXPECT_EQ(delegate.finished, 0) << entry.name;
      continue;
    }
    ASSERT_TRUE(delegate.failure) << entry.name;
    EXPECT_EQ(delegate.failure->code(), *entry.code) << entry.name;
    EXPECT_NE(delegate.failure->localizedDescription().find(entry.advice), std::string::npos)
        << entry.name << ": " << delegate.failure->localizedDescription();
  }
}

TEST(TunneldPreflight, NeedsTheProgramAndTheServiceAndSaysSoInLinuxTerms) {
  ::brem::testing::TempDir dir;
  std::filesystem::path program = dir.path() / "brem-tunneld";
  std::ofstream(program) << "#!/bin/sh\n";
  // A newly written file has no execute permission, so it is granted here to make the file pass
  // for a program.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::path socket = dir.path() / "tunneld.sock";
  // The same valid entitlements serve all three cases, so only the program and the service vary.
  SimulatedEntitlements entitlements(ValueMap{{kNetworkExtensionEntitlement, std::string(kEntitlementModeSystemExtension)}});

  {
    // The first candidate is missing and the second exists, so the search must go on past a
    // missing path. What is left to complain about is the service.
    TunneldProviderBundle bundle(dir.path(), {dir.path() / "missing", program}, socket);
    Packaging packaging(bundle, entitlements);
    EXPECT_EQ(packaging.preflightSnapshot().preflightError, kTunneldServiceMissingMessage);
  }
  {
    // Here both the program and the service are missing, and the program is named first: without
    // it there is no service to enable.
    TunneldProviderBundle bundle(dir.path(), {dir.path() / "missing"}, socket);
    Packaging packaging(bundle, entitlements);
    EXPECT_EQ(packaging.preflightSnapshot().preflightError, kTunneldProgramMissingMessage);
  }
  FakeTunneld service(socket);
  TunneldProviderBundle bundle(dir.path(), {program}, socket);
  Packaging packaging(bundle, entitlements);
  PreflightSnapshot snapshot = packaging.preflightSnapshot();
  // The message is read only when the check fails, and in that case it has a value.
  EXPECT_FALSE(snapshot.preflightError) << *snapshot.preflightError;
  EXPECT_TRUE(snapshot.isSystemExtensionMode());
  EXPECT_EQ(packaging.providerBundleIdentifier(), contract::kSystemExtensionIdentifier);
}

}  // namespace
}  // namespace brem

namespace brem {
namespace {

// The whole host on the linux platform, from preflight to stop, against the stand-in service.
TEST(TunneldPlatform, TheTunnelManagerStartsReadsAndStopsThroughTheService) {
  ::brem::testing::TempDir dir;
  std::filesystem::path program = dir.path() / "brem-tunneld";
  std::ofstream(program) << "#!/bin/sh\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::path socket = dir.path() / "tunneld.sock";
  ::setenv("BREM_TUNNELD_SOCKET", socket.c_str(), 1);
  ::setenv("BREM_TUNNELD_PATH", program.c_str(), 1);
  // Started before the platform is built, so that the preflight below finds both the program and
  // the socket.
  FakeTunneld service(socket);
  service.setHandler([&service](const protocol::Request& request) {
    protocol::Answer answer;
    if (std::holds_alternative<protocol::StartRequest>(request)) {
      answer.fields.add("attempt_id", "1-1");
      // Goes straight to connected. This test follows the whole path through the host and not the
      // states in between.
      service.setStatus(3);
    } else if (std::holds_alternative<protocol::StopRequest>(request)) {
      service.setStatus(1);
    } else if (std::holds_alternative<protocol::ProviderMessageRequest>(request)) {
      answer.fields.addLines("reply", "listen_port=51820\n");
    }
    return answer;
  });
  {
    // The block ends the host before the service's operations are read, so no further request can
    // be added to the list.
    MockTimeEventLoop loop;
    HostPlatform platform = makeHostPlatform(loop, PlatformKind::linuxDesktop);
    TunnelServices services(loop, platform);
    PreflightSnapshot snapshot = services.manager.preflightSnapshot();
    EXPECT_FALSE(snapshot.preflightError);
    EXPECT_TRUE(snapshot.isSystemExtensionMode());

    runTask(loop, services.manager.start("[Interface]\nPrivateKey = x\n", std::nullopt));
    auto own = runTask(loop, services.manager.loadAllOurManagers());
    ASSERT_EQ(own.size(), 1u);
    // A saved profile has one connection for as long as it is saved, so this is the object the
    // manager started, and it can be watched until the stop.
    std::shared_ptr<TunnelConnection> connection = own[0].connection;
    ASSERT_TRUE(loop.runUntil([&] { return connection->status() == TunnelStatus::connected; }));
    EXPECT_EQ(runTask(loop, services.manager.status()), 3);
    EXPECT_EQ(runTask(loop, services.manager.runtimeConfiguration()), "listen_port=51820\n");
    services.manager.stop();
    // The stop returns before the tunnel is down, so the test waits for the service's push before
    // it asks for the status.
    ASSERT_TRUE(loop.runUntil([&] { return connection->status() == TunnelStatus::disconnected; }));
    EXPECT_EQ(runTask(loop, services.manager.status()), 1);
  }
  // The status reading asks for the runtime configuration too, so only the ends are fixed.
  std::vector<std::string> operations = service.operations();
  ASSERT_GE(operations.size(), 2u);
  EXPECT_EQ(operations.front(), "start");
  EXPECT_EQ(operations.back(), "stop");
  ::unsetenv("BREM_TUNNELD_SOCKET");
  ::unsetenv("BREM_TUNNELD_PATH");
}

TEST(TunneldKillSwitch, ServiceAddressesBecomeEndpointsWithoutAskingTheNetworkForLiterals) {
  struct Case {
    const char* url;
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  };
  // Without a port the scheme decides, so https gives 443. User name, brackets, path and query are
  // dropped. The refused rows have another scheme, a port above 65535, an unclosed bracket and an
  // empty host.
  const std::vector<Case> cases = {
      {"https://api.example.com/v1", std::pair{std::string("api.example.com"), std::uint16_t{443}}},
      {"http://198.18.79.1:8080", std::pair{std::string("198.18.79.1"), std::uint16_t{8080}}},
      {"http://user@[2001:db8::1]:81/x?y#z", std::pair{std::string("2001:db8::1"), std::uint16_t{81}}},
      {"ftp://198.18.79.1/", std::nullopt},
      {"http://198.18.79.1:99999/", std::nullopt},
      {"http://[2001:db8::1/", std::nullopt},
      {"http:///path", std::nullopt},
  };
  for (const auto& testCase : cases) EXPECT_EQ(urlHostAndPort(testCase.url), testCase.expected) << testCase.url;
  // Two of the addresses differ only in their path, so they give one endpoint. An address that
  // cannot be read is skipped and does not fail the rest. IPv6 brackets are put back in the text
  // form.
  auto endpoints = killSwitchAllowancesFor(
      {"http://198.18.79.1:8080", "http://198.18.79.1:8080/identitytoolkit/v1", "https://[2001:db8::1]/", "bogus"});
  std::vector<std::string> texts;
  for (const auto& endpoint : endpoints) texts.push_back(endpoint.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"tcp:198.18.79.1:8080", "tcp:[2001:db8::1]:443"}));
}

TEST(TunneldKillSwitch, TheWishAndTheServiceAddressesReachTheServiceOnlyWhenOn) {
  ::brem::testing::TempDir dir;
  std::filesystem::path program = dir.path() / "brem-tunneld";
  std::ofstream(program) << "#!/bin/sh\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  std::filesystem::path socket = dir.path() / "tunneld.sock";
  ::setenv("BREM_TUNNELD_SOCKET", socket.c_str(), 1);
  ::setenv("BREM_TUNNELD_PATH", program.c_str(), 1);
  // Literal addresses only: the test never resolves names.
  ::setenv("BREM_API_BASE_URL", "http://192.0.2.10:8080", 1);
  ::setenv("BREM_IDENTITY_TOOLKIT_URL", "http://192.0.2.10:8080/identitytoolkit/v1", 1);
  ::setenv("BREM_SECURE_TOKEN_URL", "https://192.0.2.11/securetoken", 1);
  // The three addresses set above share two endpoints, so the service should be given two entries,
  // not three.
  FakeTunneld service(socket);
  std::vector<protocol::StartRequest> starts;
  service.setHandler([&](const protocol::Request& request) {
    if (auto* start = std::get_if<protocol::StartRequest>(&request)) {
      // Copies the request, since it is compared after the host has been taken down.
      starts.push_back(*start);
      service.setStatus(3);
    } else if (std::holds_alternative<protocol::StopRequest>(request)) {
      service.setStatus(1);
    }
    return protocol::Answer{};
  });
  {
    MockTimeEventLoop loop;
    HostPlatform platform = makeHostPlatform(loop, PlatformKind::linuxDesktop);
    TunnelServices services(loop, platform);
    // On comes first and off second, so the second start also shows that the earlier wish is not
    // carried over.
    for (bool killSwitch : {true, false}) {
      runTask(loop, services.manager.start("[Interface]\nPrivateKey = x\n", std::nullopt, killSwitchFrom(killSwitch)));
      // The start must have arrived before the stop is asked for. A stop that comes too early
      // would drop it, and `starts` would stay one short.
      ASSERT_TRUE(loop.runUntil([&] { return starts.size() == (killSwitch ? 1u : 2u); }));
      services.manager.stop();
      // The fake's list covers both passes, so the expected number of stops grows from 1 to 2.
      // Waiting for it keeps the next start from mixing with this stop.
      std::size_t stops = killSwitch ? 1 : 2;
      ASSERT_TRUE(loop.runUntil([&] {
        auto operations = service.operations();
        return static_cast<std::size_t>(std::count(operations.begin(), operations.end(), "stop")) == stops;
      }));
    }
  }
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_TRUE(starts[0].killSwitch);
  std::vector<std::string> allowed;
  for (const auto& endpoint : starts[0].killSwitchAllow) allowed.push_back(endpoint.text());
  // The first two addresses fold into one entry for port 8080, and the https address gets port
  // 443.
  EXPECT_EQ(allowed, (std::vector<std::string>{"tcp:192.0.2.10:8080", "tcp:192.0.2.11:443"}));
  EXPECT_FALSE(starts[1].killSwitch);
  // The addresses are still set in the environment. With the kill switch off they must not be sent
  // at all.
  EXPECT_TRUE(starts[1].killSwitchAllow.empty());
  // The variables hold for the whole process and would otherwise send later tests to this test's
  // socket and addresses.
  for (const char* name : {"BREM_TUNNELD_SOCKET", "BREM_TUNNELD_PATH", "BREM_API_BASE_URL", "BREM_IDENTITY_TOOLKIT_URL",
                           "BREM_SECURE_TOKEN_URL"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace brem
