#pragma once
// The keys of config.json, one line each: name, type (the constant's type) and default. Code that
// reads or writes a key names it through these constants, never as a raw text, so a renamed key or
// a changed default is one edit here. The meaning of a key belongs to the module that reads it.
//
// Adding a key: one line in the group it belongs to. A folder or file chosen by the user is a
// PathKey and, when load_config should expand it, also goes into CONFIG_PATH_KEYS (config.cpp).

namespace orvenmark::config {

struct TextKey {
    const char* name;
    const char* fallback = "";
};
struct IntKey {
    const char* name;
    long long fallback;
};
struct BoolKey {
    const char* name;
    bool fallback;
};
// A folder or file, "" when unset.
struct PathKey {
    const char* name;
};
// An object, absent by default; its members are read by the accessors that own it.
struct ObjectKey {
    const char* name;
};

namespace key {

// Local engine.
inline constexpr TextKey COMFYUI_SOURCE{"comfyui_source", "orvenmark"};
inline constexpr IntKey PORT{"port", 8288};
inline constexpr IntKey LOCAL_COMFYUI_PORT{"local_comfyui_port", 8188};
inline constexpr BoolKey AUTOSTART_COMFYUI{"autostart_comfyui", true};
inline constexpr PathKey COMFYUI_PATH{"comfyui_path"};
inline constexpr PathKey COMFYUI_CUSTOM_PATH{"comfyui_custom_path"};

// Plugin target folders.
inline constexpr PathKey HOUDINI_PREF_DIR{"houdini_pref_dir"};
inline constexpr PathKey BLENDER_ADDONS_DIR{"blender_addons_dir"};
inline constexpr PathKey CINEMA4D_PLUGINS_DIR{"cinema4d_plugins_dir"};
inline constexpr PathKey UNREAL_ENGINE_DIR{"unreal_engine_dir"};
inline constexpr PathKey MAYA_SCRIPTS_DIR{"maya_scripts_dir"};
inline constexpr PathKey NUKE_PLUGIN_DIR{"nuke_plugin_dir"};
inline constexpr PathKey AE_EXTENSIONS_DIR{"ae_extensions_dir"};
inline constexpr PathKey PS_UXP_DIR{"ps_uxp_dir"};
inline constexpr PathKey MAX_SCRIPTS_DIR{"max_scripts_dir"};    // not expanded by load_config
inline constexpr PathKey FIGMA_PLUGIN_DIR{"figma_plugin_dir"};  // not expanded by load_config
inline constexpr TextKey PS_PLUGIN_DIR{"ps_plugin_dir"};  // a starting value of the Photoshop field only

// Workflows.
inline constexpr PathKey LOCAL_WORKFLOWS_DIR{"local_workflows_dir"};
// The Git host that owner/name custom-node pack ids of product-local workflows are cloned from.
inline constexpr TextKey CUSTOM_NODE_GIT_HOST{"custom_node_git_host", "github.com"};

// Versions and release states.
inline constexpr ObjectKey INSTALLED_VERSIONS{"installed_versions"};
inline constexpr ObjectKey SELECTED_PLUGIN_VERSIONS{"selected_plugin_versions"};
inline constexpr ObjectKey PLUGIN_RELEASE_STATES{"plugin_release_states"};

// Interface.
inline constexpr TextKey THEME{"theme", "Dark"};
inline constexpr TextKey LANGUAGE{"language", "en"};
inline constexpr BoolKey SETUP_COMPLETE{"setup_complete", false};  // absent until the setup wizard ends
// Its default is ENABLE_SPOTLIGHT(), known only at run time: readers pass it.
inline constexpr BoolKey ENABLE_SPOTLIGHT{"enable_spotlight", true};
inline constexpr TextKey SPOTLIGHT_API_BASE_URL{"spotlight_api_base_url"};

// Account.
inline constexpr TextKey ACCOUNT_ACCESS_TOKEN{"account_access_token"};
inline constexpr TextKey ACCOUNT_REFRESH_TOKEN{"account_refresh_token"};
inline constexpr ObjectKey LICENSE{"license"};
inline constexpr TextKey LICENSE_EMAIL{"license_email"};
inline constexpr TextKey ACCOUNT_EMAIL{"account_email"};
inline constexpr TextKey LICENSE_KEY{"license_key"};
inline constexpr TextKey ACCOUNT_PORTAL_URL{"account_portal_url"};  // overrides ACCOUNT_PORTAL_URL() when set
inline constexpr BoolKey REMEMBER_LOGIN_CREDENTIALS{"remember_login_credentials", false};
inline constexpr TextKey REMEMBERED_LOGIN_EMAIL{"remembered_login_email"};
inline constexpr TextKey REMEMBERED_LOGIN_PASSWORD{"remembered_login_password"};  // read only: an older store
inline constexpr IntKey CLOUD_BALANCE_CENTS{"cloud_balance_cents", 0};
inline constexpr TextKey CLOUD_BALANCE_CURRENCY{"cloud_balance_currency", "EUR"};
inline constexpr TextKey CLOUD_BALANCE_UPDATED_AT{"cloud_balance_updated_at"};
inline constexpr ObjectKey CLOUD_BALANCE_TRANSACTIONS_CACHE{"cloud_balance_transactions_cache"};

// Provider settings copied into the shared state. An older name follows the name it stands in for.
inline constexpr TextKey COMFYUI_API_KEY{"comfyui_api_key"};
inline constexpr TextKey COMFY_ORG_API_KEY{"comfy_org_api_key"};  // older name, removed when the key is saved
inline constexpr TextKey ATLAS_API_KEY{"atlas_api_key"};
inline constexpr TextKey FAL_API_KEY{"fal_api_key"};
inline constexpr TextKey WORLDLABS_API_KEY{"worldlabs_api_key"};  // older, removed at start-up
inline constexpr TextKey RECRAFT_API_KEY{"recraft_api_key"};      // older, removed at start-up
inline constexpr TextKey REPLICATE_API_KEY{"replicate_api_key"};
inline constexpr TextKey REPLICATE_API_TOKEN{"replicate_api_token"};
inline constexpr TextKey R2_PUBLIC_BASE_URL{"r2_public_base_url"};
inline constexpr TextKey CLOUDFLARE_R2_PUBLIC_BASE_URL{"cloudflare_r2_public_base_url"};
inline constexpr TextKey R2_ENDPOINT{"r2_endpoint"};
inline constexpr TextKey CLOUDFLARE_R2_ENDPOINT{"cloudflare_r2_endpoint"};
inline constexpr TextKey R2_BUCKET{"r2_bucket"};
inline constexpr TextKey CLOUDFLARE_R2_BUCKET{"cloudflare_r2_bucket"};
inline constexpr TextKey R2_ACCESS_KEY_ID{"r2_access_key_id"};
inline constexpr TextKey CLOUDFLARE_R2_ACCESS_KEY_ID{"cloudflare_r2_access_key_id"};
inline constexpr TextKey R2_SECRET_ACCESS_KEY{"r2_secret_access_key"};
inline constexpr TextKey CLOUDFLARE_R2_SECRET_ACCESS_KEY{"cloudflare_r2_secret_access_key"};
// When set, they replace SUPABASE_URL() and SUPABASE_ANON_KEY() in the shared state only.
inline constexpr TextKey SUPABASE_URL{"supabase_url"};
inline constexpr TextKey SUPABASE_ANON_KEY{"supabase_anon_key"};

}  // namespace key

}  // namespace orvenmark::config
