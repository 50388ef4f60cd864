/*
 * Offers a message to one table after another along the parent links; the root's null parent ends
 * the walk.
 */
#include "framework/MessageMap.h"

const AFX_MSGMAP CCmdTarget::messageMap = {nullptr, nullptr};

bool CCmdTarget::OnCmdMsg(AfxMessage& message) {
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr; map = map->parent) {
        if (map->dispatch != nullptr && map->dispatch(this, message)) {
            return true;
        }
    }
    return false;
}
