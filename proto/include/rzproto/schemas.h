#pragma once

namespace rzproto {

// Adds every schema file of the system (and what it imports) to the
// generated descriptor pool. Files are otherwise added the first time one of
// their types' descriptors is asked for (Foo::descriptor(), GetDescriptor(),
// an enum's *_descriptor()), which keeps start-up free of schemas a run never
// touches. Lookups by name in DescriptorPool::generated_pool()
// (FindServiceByName, FindFileByName, FindMessageTypeByName, ...) see only
// files added so far, so code that finds a type by name, rather than through
// a generated type, calls this first. Thread-safe; the work is done once.
void RegisterAllSchemas();

}  // namespace rzproto
