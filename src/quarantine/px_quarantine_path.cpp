#include "quarantine/px_quarantine_path.h"

bool px_is_quarantine_path(std::string const&)
{
    return false;
}
