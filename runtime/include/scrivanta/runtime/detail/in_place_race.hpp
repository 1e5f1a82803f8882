#pragma once
// Which road a timeout's race takes on a clock that arms timers. 1: the operation runs in the
// caller's own coroutine (InPlaceRace, see clock.hpp), which reaches into asio's coroutine thread
// and so is built only against the Boost version that code was checked against
// (coroutine_thread.hpp). 0: the operation runs in a spawned branch raced against a sleep, as on a
// clock that arms no timers; it behaves alike and costs a branch coroutine per race.
//
// It follows Boost's version unless the build defines it (the CMake setting
// SCRIVANTA_IN_PLACE_RACE=OFF defines it as 0 for every program that uses the runtime).
#include <boost/version.hpp>

#ifndef SCRIVANTA_IN_PLACE_RACE
#if BOOST_VERSION / 100 == 1081
#define SCRIVANTA_IN_PLACE_RACE 1
#else
#define SCRIVANTA_IN_PLACE_RACE 0
#endif
#endif
