// UsableCores: how many processors this process may run on.
//
// A service pinned to some of a host's processors (taskset, a container's
// CPU set) runs best with as many busy threads as it has processors: more
// only take turns on them and each holds stacks and allocator caches of its
// own. The count is that of the process's affinity mask when it can be
// read, else the host's processors; at least 1.
//
// Thread safety: callable from any thread.
#ifndef VELMORIA_BASE_CORES_H_
#define VELMORIA_BASE_CORES_H_

namespace velmoria {

unsigned UsableCores();

}  // namespace velmoria

#endif  // VELMORIA_BASE_CORES_H_
