// Build information of the newer build that the update test publishes.
namespace orvel::console {
extern const char kBuildVersion[] = ORVEL_NEXT_VERSION;
extern const char kBuildCommit[] = "0000abcd";
}  // namespace orvel::console
