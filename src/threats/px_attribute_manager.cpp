#include "threats/px_attribute_manager.h"

px_attribute_manager_t::px_attribute_manager_t() {}

px_attribute_manager_t::~px_attribute_manager_t() = default;
