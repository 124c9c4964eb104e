// The client data model is header-declared records; their bodies live beside this file.
namespace kivo::client {}
