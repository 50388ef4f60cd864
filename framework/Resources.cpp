/*
 * Collects registered resource tables in one list and searches them by id in registration order,
 * so the first of two equal ids wins.
 */
#include <vector>

#include "framework/DialogTemplate.h"

namespace {

// Built on first call, so registrations made during static initialisation of other source files
// find it ready.
std::vector<AfxResourceTable>& Tables() {
    static std::vector<AfxResourceTable> tables;
    return tables;
}

template <class Resource, class Member>
const Resource* Find(UINT id, Member member) {
    for (const AfxResourceTable& table : Tables()) {
        for (const Resource& resource : table.*member) {
            if (resource.id == id) {
                return &resource;
            }
        }
    }
    return nullptr;
}

}  // namespace

AfxResourceRegistration::AfxResourceRegistration(const AfxResourceTable& table) {
    // Copies the spans only; the arrays behind them must outlive later lookups.
    Tables().push_back(table);
}

const AfxDialogResource* AfxFindDialogResource(UINT id) {
    return Find<AfxDialogResource>(id, &AfxResourceTable::dialogs);
}

const AfxIconResource* AfxFindIconResource(UINT id) {
    return Find<AfxIconResource>(id, &AfxResourceTable::icons);
}

const AfxVersionResource* AfxFindVersionResource(UINT id) {
    return Find<AfxVersionResource>(id, &AfxResourceTable::versions);
}
