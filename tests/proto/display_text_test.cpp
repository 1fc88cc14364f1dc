// Display texts of enum values come from the `lex` option, read through the
// descriptors; validity tests follow the declared values exactly.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "action.pb.h"
#include "annotation.pb.h"
#include "application.pb.h"
#include "error.pb.h"
#include "log.pb.h"
#include "pellax_config.pb.h"
#include "scan_report.pb.h"
#include "trelk_channel.pb.h"
#include "url_category.pb.h"

namespace {

using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;

// Pins texts that users and log readers see. Rows go by enum number, so a renumbered value fails
// here even when its text is unchanged. Texts need not be unique across enums: "Unexpected error"
// is ErrorCode 125 and also ScanError 100.
TEST(SchemaDisplayText, LexOfSelectedValues) {
  const struct {
    const EnumDescriptor* e;
    int number;
    const char* text;
  } cases[] = {
      {qm::ErrorCode_descriptor(), 0, "Success"},
      {qm::ErrorCode_descriptor(), 21, "Not enough memory"},
      {qm::ErrorCode_descriptor(), 107, "Process terminated by signal"},
      {qm::ErrorCode_descriptor(), 111, "LORVIK is not available"},
      {qm::ErrorCode_descriptor(), 125, "Unexpected error"},
      {qm::ThreatOp_descriptor(), 3, "Cure or quarantine"},
      {qm::ThreatOp_descriptor(), 2, "Quarantine"},
      {qm::FileAction_descriptor(), 4, "Report"},
      {qm::QEntryAction_descriptor(), 2, "Restore"},
      {qm::Application_descriptor(), 3, "Pellax"},
      {qm::Application_descriptor(), 202, "LORVIK"},
      {qm::LogLevel_descriptor(), 3, "Notice"},
      {qm::Log::LogType_descriptor(), 3, "Stderr"},
      {qm::Log::LogFacility_descriptor(), 17, "Local7"},
      {qm::ScanError_descriptor(), 37, "Object size limit reached"},
      {qm::ScanError_descriptor(), 100, "Unexpected error"},
      {qm::VirusType_descriptor(), 6, "Joke program"},
      {qm::ArchiveType_descriptor(), 2, "Mail"},
      {qm::UrlCategory_descriptor(), 13, "Copyright owner's notice"},
      {qm::UrlCategory_descriptor(), 20, "Black list"},
  };
  for (const auto& c : cases) {
    // Gives null for a number that is not declared, so the assertion has to come before the first
    // use of v.
    const EnumValueDescriptor* v = c.e->FindValueByNumber(c.number);
    ASSERT_NE(v, nullptr) << c.e->full_name() << " " << c.number;
    // GetExtension on a value without the option returns the default of the option. Testing for
    // presence first tells a missing text from a wrong one.
    ASSERT_TRUE(v->options().HasExtension(qm::lex)) << v->full_name();
    EXPECT_EQ(v->options().GetExtension(qm::lex), c.text) << v->full_name();
  }
}

// Logs and error texts print every value by its display text; only
// APP_GENERIC goes without one and prints its identifier.
TEST(SchemaDisplayText, EveryDisplayedValueHasAText) {
  // This list is kept by hand: an enum that is printed by its display text is covered only after
  // it is added here.
  const EnumDescriptor* displayed[] = {
      qm::ErrorCode_descriptor(),   qm::Application_descriptor(),  qm::ThreatOp_descriptor(),
      qm::FileAction_descriptor(),  qm::QEntryAction_descriptor(), qm::LogLevel_descriptor(),
      qm::Log::LogType_descriptor(), qm::Log::LogFacility_descriptor(), qm::ScanError_descriptor(),
      qm::VirusType_descriptor(),   qm::ArchiveType_descriptor(),  qm::UrlCategory_descriptor(),
      qm::TrelkChannel_descriptor(),
  };
  for (const EnumDescriptor* e : displayed) {
    for (int i = 0; i < e->value_count(); ++i) {
      const EnumValueDescriptor* v = e->value(i);
      // The number alone is not enough, as another enum may use the same one, so the descriptor is
      // compared too. The exception is checked in both directions: a text given to APP_GENERIC
      // would fail the test.
      if (v->number() == qm::APP_GENERIC && e == qm::Application_descriptor()) {
        EXPECT_FALSE(v->options().HasExtension(qm::lex));
        EXPECT_EQ(v->name(), "APP_GENERIC");
        continue;
      }
      EXPECT_TRUE(v->options().HasExtension(qm::lex)) << v->full_name();
      // An option that is present but empty would print nothing, so presence alone does not pass.
      EXPECT_FALSE(v->options().GetExtension(qm::lex).empty()) << v->full_name();
    }
  }
}

TEST(SchemaDisplayText, ValidityFollowsTheDeclaredValues) {
  // The samples sit on both sides of the gaps. UrlCategory takes 17 and 20 but neither 18 nor 19,
  // so a plain range check from 1 to 20 would fail here. The same holds for ErrorCode, where 13
  // and 20 are valid while 14 and 19 are not.
  const struct {
    const char* name;
    bool (*is_valid)(int);
    std::vector<int> valid;
    std::vector<int> invalid;
  } cases[] = {
      {"ErrorCode", qm::ErrorCode_IsValid, {0, 13, 20, 38, 40, 45, 47, 52, 60, 71, 80, 85, 88, 94, 97, 98, 102, 104, 125},
       {-1, 14, 19, 39, 46, 53, 72, 86, 87, 103, 126}},
      {"LexHint", qm::LexHint_IsValid, {0, 6, 10, 16}, {7, 8, 9, 17, -1}},
      {"Application", qm::Application_IsValid, {1, 10, 20, 46, 60, 99, 104, 206, 500}, {0, 11, 51, 101, 204}},
      {"FileAction", qm::FileAction_IsValid, {1, 5}, {0, 6}},
      {"ThreatOp", qm::ThreatOp_IsValid, {1, 7}, {0, 8}},
      {"QEntryAction", qm::QEntryAction_IsValid, {1, 4}, {0, 5}},
      {"ScanError", qm::ScanError_IsValid, {1, 10, 20, 26, 30, 37, 40, 44, 46, 48, 50, 100}, {0, 11, 19, 27, 38, 45, 49, 51}},
      {"VirusType", qm::VirusType_IsValid, {1, 8}, {0, 9}},
      {"UrlCategory", qm::UrlCategory_IsValid, {1, 17, 20}, {0, 18, 19, 21}},
      {"TrelkChannel", qm::TrelkChannel_IsValid, {1, 2, 4}, {0, 3, 5}},
      {"LogFacility", qm::Log::LogFacility_IsValid, {1, 3, 10, 17}, {4, 9, 18}},
  };
  for (const auto& c : cases) {
    for (int v : c.valid) EXPECT_TRUE(c.is_valid(v)) << c.name << " " << v;
    for (int v : c.invalid) EXPECT_FALSE(c.is_valid(v)) << c.name << " " << v;
  }
  // The samples above do not reach every number. The counts catch a value added or removed
  // elsewhere, and have to be raised together with the schema.
  EXPECT_EQ(qm::ErrorCode_descriptor()->value_count(), 95);
  EXPECT_EQ(qm::Application_descriptor()->value_count(), 36);
}

// The options meant for the configuration daemon travel in the descriptors.
TEST(SchemaDisplayText, ConfigurationOptionsAreCarried) {
  // The fields are looked up by name, and FindFieldByName returns null for a name that is not
  // there, so a field renamed in the schema must be renamed here as well.
  const google::protobuf::Descriptor* d = qm::PellaxConfig::descriptor();
  EXPECT_EQ(d->options().GetExtension(qm::app), qm::APP_PELLAX);
  EXPECT_EQ(d->options().GetExtension(qm::ini_section), "Pellax");
  EXPECT_EQ(d->FindFieldByName("exe_path")->options().GetExtension(qm::hint), qm::HINT_ABSPATH);
  EXPECT_EQ(d->FindFieldByName("idle_time_limit")->options().GetExtension(qm::hint), qm::HINT_OPTTIME);
  EXPECT_EQ(d->FindFieldByName("max_cache_size")->options().GetExtension(qm::hint), qm::HINT_SIZE);
  EXPECT_EQ(d->FindFieldByName("rescan_interval")->options().GetExtension(qm::hint), qm::HINT_TIME);
  // Having no hint is a valid state of its own. It needs HasExtension, because GetExtension would
  // return the default hint for a field that has none.
  EXPECT_FALSE(d->FindFieldByName("run_dir")->options().HasExtension(qm::hint));
}

}  // namespace
