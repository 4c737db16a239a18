#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "telemetry_client_run_on_startup.pb.h"
#include "telemetry_envelope.pb.h"
#include "telemetry_error.pb.h"
#include "telemetry_extensions.pb.h"
#include "telemetry_install_report.pb.h"
#include "telemetry_self_patch.pb.h"
#include "telemetry_session_generate.pb.h"
#include "telemetry_session_update.pb.h"

namespace {

namespace Messages = Korvalen::Telemetry::App::Bootstrapper;
using Korvalen::Telemetry::Envelope;

// "0A 01 61" -> the bytes.
std::string Bytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); ++i) {
        if (hex[i] == ' ') continue;
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        ++i;
    }
    return out;
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char piece[4];
    for (unsigned char c : bytes) {
        std::snprintf(piece, sizeof piece, "%s%02X", out.empty() ? "" : " ", c);
        out += piece;
    }
    return out;
}

// Each message, filled as the events fill it, against its encoding worked out
// by hand from the field table; and parsed back to the same message.
TEST(TelemetryMessages, EncodeToTheirFieldNumbersAndParseBack) {
    Messages::SessionUpdate update;
    update.set_step("s");
    update.set_uuid("u");
    update.set_game_uid("g");
    update.set_game_locale("l");
    update.set_bootstrapper_version(4232);
    update.set_is_bootstrapper_setup(true);
    update.set_is_igr_mode(false);
    Messages::InstallReport install;
    install.set_step("i");
    install.set_retail_agent_version(-1);
    install.set_beta_agent_version(-1);
    install.set_is_bootstrapper_setup(true);
    Messages::SessionGenerate generate;
    generate.set_uuid("");
    Messages::Error error;
    error.set_step("a");
    error.set_error_type("b");
    error.set_error_message("c");
    error.set_context("d");
    error.set_bootstrapper_version(4232);
    error.set_bootstrapper_state("e");
    Messages::SelfPatch patch;
    patch.set_old_version(4232);
    patch.set_new_version(4300);
    Messages::ClientRunOnStartup startup;
    startup.set_checked_value(true);
    startup.set_default_checked_value(false);
    startup.set_client_id("c");

    struct Case {
        google::protobuf::Message* message;
        const char* hex;
    } cases[] = {
        {&update, "0A 01 73 12 01 75 1A 01 67 22 01 6C 28 88 21 30 01 38 00"},
        {&install,
         "0A 01 69 10 FF FF FF FF FF FF FF FF FF 01 18 FF FF FF FF FF FF FF FF FF 01 20 01"},
        {&generate, "0A 00"},
        {&error, "0A 01 61 12 01 62 1A 01 63 22 01 64 28 88 21 32 01 65"},
        {&patch, "08 88 21 10 CC 21"},
        {&startup, "08 01 10 00 1A 01 63"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message->GetTypeName());
        const std::string bytes = c.message->SerializeAsString();
        EXPECT_EQ(Hex(bytes), c.hex);
        std::unique_ptr<google::protobuf::Message> parsed(c.message->New());
        ASSERT_TRUE(parsed->ParseFromString(bytes));
        EXPECT_EQ(parsed->SerializeAsString(), bytes);
    }
}

// Type names, the import of the option file, and the options themselves: the
// file names its message, and the message options hold realtime = true
// (A0 06 01) inside extension 77000.
TEST(TelemetryMessages, NamesAndOptions) {
    struct Case {
        const google::protobuf::Descriptor* descriptor;
        const char* name;
        const char* file;
    } cases[] = {
        {Messages::ClientRunOnStartup::descriptor(), "ClientRunOnStartup",
         "telemetry_client_run_on_startup.proto"},
        {Messages::SessionUpdate::descriptor(), "SessionUpdate", "telemetry_session_update.proto"},
        {Messages::InstallReport::descriptor(), "InstallReport", "telemetry_install_report.proto"},
        {Messages::SessionGenerate::descriptor(), "SessionGenerate",
         "telemetry_session_generate.proto"},
        {Messages::Error::descriptor(), "Error", "telemetry_error.proto"},
        {Messages::SelfPatch::descriptor(), "SelfPatch", "telemetry_self_patch.proto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.descriptor->full_name(),
                  std::string("Korvalen.Telemetry.App.Bootstrapper.") + c.name);
        EXPECT_EQ(c.descriptor->file()->name(), c.file);
        ASSERT_EQ(c.descriptor->file()->dependency_count(), 1);
        EXPECT_EQ(c.descriptor->file()->dependency(0)->name(), "telemetry_extensions.proto");
        EXPECT_EQ(c.descriptor->file()
                      ->options()
                      .GetExtension(Korvalen::Telemetry::TelemetryFileOptions)
                      .telemetry_message(),
                  c.name);
        EXPECT_EQ(Hex(c.descriptor->options().SerializeAsString()), "C2 CC 25 03 A0 06 01");
    }
    const google::protobuf::FileDescriptor* options =
        Korvalen::Telemetry::FileOptions::descriptor()->file();
    ASSERT_EQ(options->extension_count(), 5);
    for (int i = 0; i < options->extension_count(); ++i) {
        const google::protobuf::FieldDescriptor* e = options->extension(i);
        EXPECT_EQ(e->number(), e->name().find("Log") == std::string::npos ? 77000 : 77001)
            << e->name();
    }
    EXPECT_EQ(Envelope().GetTypeName(), "Korvalen.Telemetry.Envelope");
    EXPECT_EQ(Korvalen::Telemetry::Context_ProgramInfo_VersionInfo().GetTypeName(),
              "Korvalen.Telemetry.Context.ProgramInfo.VersionInfo");
}

// An envelope as Dispatch fills it, against its encoding by hand (field 100
// of the host information has the two-byte tag A2 06).
TEST(TelemetryEnvelope, EncodesTheFilledFields) {
    Envelope envelope;
    auto* context = envelope.mutable_context();
    auto* program = context->mutable_program();
    program->set_name("app");
    program->set_code("bts");
    program->set_version("2.0.0.4232");
    context->set_send_time(1);
    auto* host = context->mutable_host();
    host->set_user_uuid("U");
    host->set_kind("client");
    host->set_platform("pc");
    host->add_tags("release");
    host->add_tags("igr");
    context->set_session_id("7");
    envelope.set_message_package("p");
    envelope.set_message_name("n");
    envelope.set_message_data(Bytes("08 01"));
    const std::string bytes = envelope.SerializeAsString();
    EXPECT_EQ(Hex(bytes),
              "0A 3E "
              "0A 16 0A 03 61 70 70 12 03 62 74 73 1A 0A 32 2E 30 2E 30 2E 34 32 33 32 "
              "10 01 "
              "22 1F 0A 01 55 1A 06 63 6C 69 65 6E 74 2A 02 70 63 "
              "A2 06 07 72 65 6C 65 61 73 65 A2 06 03 69 67 72 "
              "32 01 37 "
              "12 01 70 1A 01 6E 22 02 08 01");
    Envelope parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    EXPECT_EQ(parsed.context().host().tags_size(), 2);
    EXPECT_EQ(parsed.message_data(), Bytes("08 01"));
}

// Every field that the program never sets, one at a time: its number and type
// as the tables give them.
TEST(TelemetryEnvelope, UnsetFieldsKeepTheirNumbersAndTypes) {
    using Set = std::function<void(Envelope&)>;
    auto c = [](Envelope& e) { return e.mutable_context(); };
    struct Case {
        Set set;
        const char* hex;
    } cases[] = {
        {[&](Envelope& e) { c(e)->set_receive_time(1); }, "0A 02 18 01"},
        {[&](Envelope& e) { c(e)->mutable_trace()->set_trace_id("a"); }, "0A 05 2A 03 0A 01 61"},
        {[&](Envelope& e) { c(e)->mutable_trace()->set_span_id("a"); }, "0A 05 2A 03 12 01 61"},
        {[&](Envelope& e) { c(e)->mutable_trace()->set_parent_id("a"); }, "0A 05 2A 03 1A 01 61"},
        {[&](Envelope& e) { c(e)->set_sequence(1); }, "0A 02 38 01"},
        {[&](Envelope& e) { c(e)->set_start_time(1); }, "0A 02 40 01"},
        {[&](Envelope& e) { c(e)->set_duration(1); }, "0A 02 48 01"},
        {[&](Envelope& e) { c(e)->set_environment("a"); }, "0A 03 52 01 61"},
        {[&](Envelope& e) { c(e)->mutable_identity()->set_account("a"); }, "0A 05 5A 03 0A 01 61"},
        {[&](Envelope& e) { c(e)->mutable_identity()->set_region("a"); }, "0A 05 5A 03 12 01 61"},
        {[&](Envelope& e) { c(e)->mutable_identity()->set_realm("a"); }, "0A 05 5A 03 1A 01 61"},
        {[&](Envelope& e) { c(e)->mutable_program()->mutable_sdk()->set_name("a"); },
         "0A 07 0A 05 22 03 0A 01 61"},
        {[&](Envelope& e) { c(e)->mutable_program()->mutable_sdk()->set_version_text("a"); },
         "0A 07 0A 05 22 03 12 01 61"},
        {[&](Envelope& e) {
             c(e)->mutable_program()->mutable_sdk()->mutable_version()->set_major(1);
         },
         "0A 08 0A 06 22 04 1A 02 08 01"},
        {[&](Envelope& e) { c(e)->mutable_program()->mutable_version_info()->set_major(1); },
         "0A 07 0A 05 A2 06 02 08 01"},
        {[&](Envelope& e) { c(e)->mutable_program()->mutable_version_info()->set_minor(1); },
         "0A 07 0A 05 A2 06 02 10 01"},
        {[&](Envelope& e) { c(e)->mutable_program()->mutable_version_info()->set_revision(1); },
         "0A 07 0A 05 A2 06 02 18 01"},
        {[&](Envelope& e) { c(e)->mutable_program()->mutable_version_info()->set_label("a"); },
         "0A 08 0A 06 A2 06 03 22 01 61"},
        {[&](Envelope& e) { c(e)->mutable_host()->set_machine_id("a"); }, "0A 05 22 03 12 01 61"},
        {[&](Envelope& e) { c(e)->mutable_host()->set_os("a"); }, "0A 05 22 03 22 01 61"},
        {[&](Envelope& e) { c(e)->mutable_host()->set_device("a"); }, "0A 05 22 03 52 01 61"},
        {[&](Envelope& e) { c(e)->mutable_host()->set_address("a"); }, "0A 06 22 04 A2 01 01 61"},
        {[&](Envelope& e) { c(e)->mutable_host()->set_location("a"); }, "0A 06 22 04 AA 01 01 61"},
        {[&](Envelope& e) { e.mutable_flow()->set_flow_id(1); }, "52 02 08 01"},
        {[&](Envelope& e) { e.mutable_flow()->set_sample_rate(1.0f); }, "52 05 15 00 00 80 3F"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Envelope envelope;
        cases[i].set(envelope);
        EXPECT_EQ(Hex(envelope.SerializeAsString()), cases[i].hex) << "case " << i;
    }
}

}  // namespace
