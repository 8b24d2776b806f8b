#include "ui/page.h"

namespace qd::vel::ui
{
void Page::refresh()
{
    repaint();
}
} // namespace qd::vel::ui
