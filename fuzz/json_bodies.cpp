// The JSON body readers of the routes that take bodies: a table with one row for each request
// record the dashboard declares and one row that takes any JSON object, each behind a fake handler
// that checks what it was handed.
//
// The first input byte picks the row, the second the Content-Type, the rest is the body.
//
// Invariants: no crash and no error escaping the route table (a 500); the answer is the handler's
// (200), a refusal of the body (422, with field errors) or of its type (415), nothing else; a
// handler only ever sees a record whose every field is there with a value of its declared kind (or
// null where null is allowed), every required field sent; and the fields a body carried, written
// out again as JSON, validate to the same record.
#include "fuzz_check.hpp"
#include "hubgate/request_records.hpp"
#include "hubgate/routes.hpp"

#include <httplib.h>

#include <array>

using namespace somnara;

namespace {

using TypeFn = const RecordType& (*)();
const std::array<TypeFn, 11> kTypes = {
    &records::play_music_request,     &records::music_config_request, &records::config_toggle,
    &records::growth_record_payload,  &records::vaccine_update_request, &records::vaccine_add_request,
    &records::config_update,          &records::camera_preview_request, &records::telegram_test,
    &records::telegram_discover_request, &records::gemini_test_request,
};
const std::array<const char*, 5> kContentTypes = {"application/json", "application/json; charset=utf-8",
                                                  "text/plain", "application/problem+json", ""};

bool of_kind(const Record& v, FieldKind kind) {
  switch (kind) {
    case FieldKind::string: return v.is_string();
    case FieldKind::integer: return v.is_number_integer();
    case FieldKind::number: return v.is_number() && std::isfinite(v.get<double>());
    case FieldKind::boolean: return v.is_boolean();
    case FieldKind::array: return v.is_array();
  }
  return false;
}

void check_record(const ValidatedRecord& rec, const RecordType& type) {
  for (const RecordField& f : type.fields) {
    FUZZ_CHECK(rec.values().contains(f.name));
    const Record& v = rec[f.name];
    if (f.required) FUZZ_CHECK(rec.present(f.name));
    if (rec.present(f.name)) {
      FUZZ_CHECK(of_kind(v, f.kind) || (v.is_null() && (f.nullable || (!f.required && f.default_value.is_null()))));
    } else {
      FUZZ_CHECK(v == f.default_value);
    }
  }
  // What the body carried, printed and read again, is the same record.
  const std::string printed = rec.present_fields().dump();
  RecordValidation again = validate_record(printed, type);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again.record->values() == rec.values());
}

struct Fixture {
  RouteTable routes;
  Fixture() {
    for (size_t i = 0; i < kTypes.size(); ++i) {
      const RecordType* type = &kTypes[i]();
      routes.add({.methods = Methods::post,
                  .paths = {"/r/" + std::to_string(i)},
                  .handler =
                      [type](WebRequest& req) {
                        check_record(req.record(), *type);
                        return WebResponse::json(Record{{"ok", true}});
                      },
                  .access = Access::open,
                  .record = type});
    }
    routes.add({.methods = Methods::post,
                .paths = {"/o"},
                .handler =
                    [](WebRequest& req) {
                      FUZZ_CHECK(req.object_body().is_object());
                      FUZZ_CHECK(req.json_object_body() == req.object_body());
                      return WebResponse::json(Record{{"ok", true}});
                    },
                .access = Access::open,
                .object_body = true});
    routes.freeze();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t row = data[0] % (kTypes.size() + 1);
  const char* type = kContentTypes[data[1] % kContentTypes.size()];
  httplib::Request req;
  req.method = "POST";
  req.path = row == kTypes.size() ? "/o" : "/r/" + std::to_string(row);
  req.remote_addr = "127.0.0.1";
  if (*type) req.headers.emplace("Content-Type", type);
  req.body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  WebRequest web(req);
  const WebResponse res = fixture().routes.dispatch(web);
  FUZZ_CHECK(res.status() == 200 || res.status() == 422 || res.status() == 415);
  if (res.status() == 422) {
    const Record answer = Record::parse(res.body());
    FUZZ_CHECK(answer["detail"].is_array() && !answer["detail"].empty());
  }
  // The reader alone, whatever the type says.
  if (row < kTypes.size()) {
    RecordValidation v = validate_record(req.body, kTypes[row]());
    FUZZ_CHECK(v.ok() != !v.errors.empty());
    if (v.ok()) check_record(*v.record, kTypes[row]());
    else FUZZ_CHECK(v.error_body()["detail"].size() == v.errors.size());
  }
  return 0;
}
