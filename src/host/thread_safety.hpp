/*
 * Short macro names for declaring which lock guards a field and which locks a function needs,
 * takes, releases or must not hold; they add no code at run time.
 */
#pragma once
// Clang's thread-safety annotations; other compilers see nothing.
#if defined(__clang__)
#define KESTRUNE_TSA(x) __attribute__((x))
#else
#define KESTRUNE_TSA(x)
#endif

#define CAPABILITY(x) KESTRUNE_TSA(capability(x))
#define SCOPED_CAPABILITY KESTRUNE_TSA(scoped_lockable)
#define GUARDED_BY(x) KESTRUNE_TSA(guarded_by(x))
#define REQUIRES(...) KESTRUNE_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTRUNE_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTRUNE_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTRUNE_TSA(locks_excluded(__VA_ARGS__))
