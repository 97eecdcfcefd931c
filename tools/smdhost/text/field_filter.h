// The --fields choice of run and history: which record fields are shown.
#pragma once

#include <string>
#include <vector>

#include "record_schema.h"

namespace smdhost {

struct RecordView;

// The record field a --fields entry names: a field name
// ("oid_7_1_3_1_1_0") or its full OID, with or without the leading dot.
[[nodiscard]] const record_schema::Field* find_field(const std::string& name_or_oid);

// The fields a list of field names shows; an empty list shows them all.
class FieldFilter {
 public:
  FieldFilter() = default;
  explicit FieldFilter(std::vector<std::string> names) : names_(std::move(names)) {}

  [[nodiscard]] bool shows(const record_schema::Field& field) const;
  // Drops the fields of view that are not shown; the rest keep record order.
  void apply(RecordView& view) const;

 private:
  std::vector<std::string> names_;
};

}  // namespace smdhost
