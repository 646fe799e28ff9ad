"""Renders messages with protobuf's pure-Python JSON mapping, as an
independent check of our own JSON writers.

    proto_json.py <descriptor-set>    (stdin: one "<full message name> <hex>" per line)

Prints one line of JSON per input line: the message decoded from the hex
bytes, with every field that has no presence written at its default value.
"""
import sys

from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory


def main():
    files = descriptor_pb2.FileDescriptorSet.FromString(open(sys.argv[1], "rb").read())
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    factory = message_factory.MessageFactory(pool)
    for line in sys.stdin:
        name, _, data = line.strip().partition(" ")
        cls = factory.GetPrototype(pool.FindMessageTypeByName(name))
        message = cls.FromString(bytes.fromhex(data))
        print(json_format.MessageToJson(message, including_default_value_fields=True, indent=None))


if __name__ == "__main__":
    main()
