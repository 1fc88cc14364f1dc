// Lifts the immutable and append-only inode flags around neutralisation.
// For now only what the registry needs to hold it in its place.
#pragma once

class px_attribute_manager_t
{
public:
    px_attribute_manager_t();
    ~px_attribute_manager_t();

    px_attribute_manager_t(px_attribute_manager_t const&) = delete;
    px_attribute_manager_t& operator=(px_attribute_manager_t const&) = delete;
};
