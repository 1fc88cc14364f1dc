// The lists a service keeps its client connections in, by how far a
// client's subscription has got. A client state records the list that holds
// it: exactly one while its connection exists, none before and after. The
// threats service answers a subscription once its store has told it where
// the history stands, so its clients pass through `subscribing`; the
// quarantine service moves a client from `connected` to `subscribed` in one
// step. Plain data; each service uses its lists on its event loop only.
#pragma once

#include <array>
#include <cstddef>

enum class px_client_list_t : int
{
    none = -1,
    // Not subscribed.
    connected = 0,
    // Subscribed, waiting for the subscription's answer.
    subscribing = 1,
    // Subscribed: told of every change.
    subscribed = 2,
};

// One list of each kind but `none`, in the enum's order.
template <class List>
struct px_client_lists_t
{
    List& operator[](px_client_list_t list) { return lists[static_cast<std::size_t>(list)]; }
    List const& operator[](px_client_list_t list) const { return lists[static_cast<std::size_t>(list)]; }

    std::array<List, 3> lists;
};
