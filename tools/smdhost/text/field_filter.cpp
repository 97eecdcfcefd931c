// The --fields choice: one reading of a field entry and one filter.
#include "field_filter.h"

#include <string_view>
#include <utility>

#include "record_view.h"

namespace smdhost {

// Names are tried before OIDs. Just one leading dot is dropped, so ".1.3.6" is looked up as
// "1.3.6".
const record_schema::Field* find_field(const std::string& name_or_oid) {
  if (const record_schema::Field* by_name = record_schema::find_name(name_or_oid)) return by_name;
  const std::string_view oid = name_or_oid;
  return record_schema::find_oid(!oid.empty() && oid[0] == '.' ? oid.substr(1) : oid);
}

// Compares exact field names, so an OID entry must be turned into its name, as find_field()
// allows, before it goes into the filter.
bool FieldFilter::shows(const record_schema::Field& field) const {
  if (names_.empty()) return true;
  for (const std::string& name : names_) {
    if (name == field.name) return true;
  }
  return false;
}

// Every value's row must be set, as decode_record() does.
void FieldFilter::apply(RecordView& view) const {
  if (names_.empty()) return;
  std::vector<FieldValue> shown;
  for (FieldValue& f : view.fields) {
    if (shows(*f.row)) shown.push_back(std::move(f));
  }
  view.fields = std::move(shown);
}

}  // namespace smdhost
