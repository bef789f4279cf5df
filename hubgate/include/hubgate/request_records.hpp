#pragma once
// Typed JSON request bodies. A route that takes a record has its body checked against the record's
// fields before the handler runs; a body that does not fit is answered 422 with every field error,
// and the handler never sees it.
#include "common/record.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace somnara {

enum class FieldKind { string, integer, number, boolean, array };

struct RecordField {
  std::string name;
  FieldKind kind = FieldKind::string;
  bool required = false;
  Record default_value = nullptr;  // used when absent (optional fields only)
  bool nullable = false;           // null accepted; a null default always admits null
};

struct RecordType {
  std::string name;
  std::vector<RecordField> fields;  // declaration order
};

// One field error, in the shape of the 422 answer's "detail" entries.
struct FieldError {
  std::vector<std::string> loc;  // "body", then the field name when there is one
  std::string type;              // missing, string_type, int_parsing, json_invalid, ...
  std::string msg;
  Record input = nullptr;  // the offending value, when there is one
  bool has_input = false;
  Record to_json() const;
};

struct RecordValidation;
RecordValidation validate_record(std::string_view body, const RecordType& type);

// A validated body: every field with its value or default, and which fields the body carried.
class ValidatedRecord {
 public:
  const Record& values() const { return values_; }
  const Record& operator[](std::string_view field) const;
  bool present(std::string_view field) const;
  // The fields the body carried, in declaration order, with their (converted) values.
  Record present_fields() const;

  // Typed reads; a null value gives the default.
  std::string string_or(std::string_view field, std::string_view def = {}) const;
  int64_t int_or(std::string_view field, int64_t def) const;
  double number_or(std::string_view field, double def) const;
  bool bool_or(std::string_view field, bool def) const;

 private:
  friend RecordValidation validate_record(std::string_view body, const RecordType& type);
  Record values_ = Record::object();
  std::vector<std::string> present_;
};

struct RecordValidation {
  std::optional<ValidatedRecord> record;  // set when the body fits
  std::vector<FieldError> errors;         // in declaration order otherwise
  bool ok() const { return record.has_value(); }
  // The 422 answer body: {"detail": [ ... ]}.
  Record error_body() const;
};

// Checks a raw body against a record type. The body must be one JSON object; keys that name no
// field are ignored. Values are taken leniently where a browser form may send text: an integer
// field takes an integral number or digit text, a number field numeric text, a boolean field
// 0/1 and the usual words (true/false, yes/no, on/off). A string field takes only a string.
RecordValidation validate_record(std::string_view body, const RecordType& type);

// The request records of the dashboard's POST routes.
namespace records {
const RecordType& play_music_request();
const RecordType& music_config_request();
const RecordType& config_toggle();
const RecordType& growth_record_payload();
const RecordType& vaccine_update_request();
const RecordType& vaccine_add_request();
const RecordType& config_update();
const RecordType& camera_preview_request();
const RecordType& telegram_test();
const RecordType& telegram_discover_request();
const RecordType& gemini_test_request();
}  // namespace records

}  // namespace somnara
