/*
 * Gives one spelling to three sorts of text: settings keys, notification names and the payload
 * keys that travel with notifications. Callers pass a key constant to Settings, which finds the
 * row of the same text in kSettingKeys and lets its secret flag choose the store. Constants and
 * rows are spelled out separately and nothing ties them together at compile time, so a new setting
 * needs both. Notification names and payload keys have no rows, since they are not settings.
 */
#pragma once
// The one register of settings keys and notification names that the screens
// and services share. Keys marked secret live in the secure store.

#include <string_view>

namespace tarn {

// Each kind has its own getter and setter in Settings. Integer travels as int64_t, and Float is
// held as a double, so no precision is lost on the way to the store.
enum class SettingKind { Bool, Integer, Float, String };

// The name views a string literal, so a pointer returned by Settings::find, and the text it leads
// to, stay valid for the whole run.
struct SettingKey {
    std::string_view name;
    // Settings does not compare this with the accessor that is called; the caller has to choose
    // the matching one.
    SettingKind kind;
    // Honoured by the string calls, hasValue and removeObject. The bool, integer and float calls
    // use the plain store whatever it says, so a secret row has to be of kind String, as all the
    // present ones are.
    bool secret;
};

// Settings keys.
inline constexpr std::string_view email_preferenceKey = "email_preference";
// Not the same setting as qn_password below: the texts differ, so each has its own value. Both are
// secret.
inline constexpr std::string_view qnpassword_preferenceKey = "qnpassword_preference";
inline constexpr std::string_view yourname_preferenceKey = "yourname_preference";
// The text in quotes is the name the value is stored under. A constant can be renamed freely, but
// changing its text leaves values already stored under the old one unread.
inline constexpr std::string_view nodename_preferenceKey = "nodename_preference";
inline constexpr std::string_view qn_accountKey = "qn_account";
inline constexpr std::string_view qn_passwordKey = "qn_password";
inline constexpr std::string_view qn_proxyURLKey = "qn_proxyURL";
inline constexpr std::string_view qn_redirectKey = "qn_redirect";
inline constexpr std::string_view qn_locationKey = "qn_location";
inline constexpr std::string_view broker_preferenceKey = "broker_preference";
inline constexpr std::string_view dev_broker_preferenceKey = "dev_broker_preference";
// An Integer among text settings: read it with integerForKey, not stringForKey.
inline constexpr std::string_view connection_countryKey = "connection_country";
inline constexpr std::string_view use_redirectKey = "use_redirect";
inline constexpr std::string_view usedevelopment_preferenceKey = "usedevelopment_preference";
inline constexpr std::string_view target_nodename_preferenceKey = "target_nodename_preference";
// This flag and finished_finalsignup are stored apart; setting one does not change the other.
inline constexpr std::string_view finished_signupKey = "finished_signup";
inline constexpr std::string_view finished_finalsignupKey = "finished_finalsignup";
inline constexpr std::string_view signup_mailaddressKey = "signup_mailaddress";
inline constexpr std::string_view signup_reqURLKey = "signup_reqURL";
// A switch never written reads as false, the same as one turned off. Where the difference matters,
// for instance to begin with a switch on, ask hasValue first.
inline constexpr std::string_view startserverwithstartupKey = "startserverwithstartup";
inline constexpr std::string_view use_publicaccessKey = "use_publicaccess";
// Keys are compared case by case, so the capital B belongs to the key: "use_bonjour" would match
// no row.
inline constexpr std::string_view use_BonjourKey = "use_Bonjour";
inline constexpr std::string_view use_originalpictureKey = "use_originalpicture";
inline constexpr std::string_view use_thumbnailpictureKey = "use_thumbnailpicture";
inline constexpr std::string_view use_buruburuviewKey = "use_buruburuview";
inline constexpr std::string_view default_textencodingKey = "default_textencoding";
inline constexpr std::string_view select_themeKey = "select_theme";
inline constexpr std::string_view use_camerarollKey = "use_cameraroll";
inline constexpr std::string_view use_locationKey = "use_location";
// Latitude and longitude are the Float rows of the register. Zero is a real coordinate and also
// what an unwritten key gives, so only hasValue can tell the two apart. The pair is written by two
// separate calls, and a reader in between could see one new value and one old.
inline constexpr std::string_view latitude_valueKey = "latitude_value";
inline constexpr std::string_view longitude_valueKey = "longitude_value";
inline constexpr std::string_view use_sameAudioFileNameKey = "use_sameAudioFileName";
inline constexpr std::string_view use_samePictureFileNameKey = "use_samePictureFileName";
inline constexpr std::string_view use_sameVideoFileNameKey = "use_sameVideoFileName";
inline constexpr std::string_view use_pushNotificationKey = "use_pushNotification";
inline constexpr std::string_view use_copySampleFilesKey = "use_copySampleFiles";
inline constexpr std::string_view use_iPodPlayerKey = "use_iPodPlayer";
inline constexpr std::string_view use_GlowpaneKey = "use_Glowpane";
inline constexpr std::string_view use_StartupPhotoFrameKey = "use_StartupPhotoFrame";
inline constexpr std::string_view use_playMusicWithPhotoFrameKey = "use_playMusicWithPhotoFrame";
// Its row stands near the end of kSettingKeys, not beside its neighbours here; lookup goes by
// name, so the place has no effect.
inline constexpr std::string_view music_search_urlKey = "music_search_url";
// The browser screen's address and its loading type (0: a template to fill,
// 1: a page to show), which its layout gives it.
inline constexpr std::string_view apps_web_urlKey = "apps_web_url";
// An Integer whose neutral value 0 is itself a valid type, so an unwritten key means a template to
// fill.
inline constexpr std::string_view apps_web_loading_typeKey = "apps_web_loading_type";
inline constexpr std::string_view photosize_preferenceKey = "photosize_preference";
// An Integer like photosize_preference above, unlike the Bool switches named use_.
inline constexpr std::string_view savecameraroll_preferenceKey = "savecameraroll_preference";
inline constexpr std::string_view noview_bluetooth_instructionKey = "noview_bluetooth_instruction";
inline constexpr std::string_view twitter_startupflagKey = "twitter_startupflag";
// Kept apart from twitter_startupflag: clearing the flag leaves the text stored.
inline constexpr std::string_view twitter_startuptextKey = "twitter_startuptext";
inline constexpr std::string_view twitter_autotextKey = "twitter_autotext";
// The spelling "poling" is part of the stored key here and in the next one. Correcting it in the
// constant alone would part it from its row and from values already saved.
inline constexpr std::string_view twitter_polingflagKey = "twitter_polingflag";
inline constexpr std::string_view twitter_polingtimeKey = "twitter_polingtime";
inline constexpr std::string_view twitter_hashtextKey = "twitter_hashtext";
inline constexpr std::string_view twitter_urlType_preferenceKey = "twitter_urlType_preference";
inline constexpr std::string_view twitterid_preferenceKey = "twitterid_preference";
inline constexpr std::string_view twitterpassword_preferenceKey = "twitterpassword_preference";
// Secret although the name does not say so. setString can fail for it and the other secret keys,
// so the caller should look at the result instead of taking the value as saved.
inline constexpr std::string_view authDataKey = "authData";
inline constexpr std::string_view plimsy_email_preferenceKey = "plimsy_email_preference";
// The one secret key of the plimsy group; the address, node name, server and directory around it
// are plain.
inline constexpr std::string_view plimsy_password_preferenceKey = "plimsy_password_preference";
inline constexpr std::string_view plimsy_nodename_preferenceKey = "plimsy_nodename_preference";
inline constexpr std::string_view plimsy_server_preferenceKey = "plimsy_server_preference";
inline constexpr std::string_view plimsy_directory_preferenceKey = "plimsy_directory_preference";
// The one Integer of the group; the others are strings.
inline constexpr std::string_view plimsy_device_preferenceKey = "plimsy_device_preference";
inline constexpr std::string_view rename_text_stringKey = "rename_text_string";
inline constexpr std::string_view copied_filePathKey = "copied_filePath";
inline constexpr std::string_view download_URLKey = "download_URL";
inline constexpr std::string_view replace_indexfileKey = "replace_indexfile";
inline constexpr std::string_view handleOpenURLKey = "handleOpenURL";
inline constexpr std::string_view launch_fileNameKey = "launch_fileName";
inline constexpr std::string_view handleBumpOpenURLKey = "handleBumpOpenURL";
// An Integer and not a Bool, so it can hold more than on and off.
inline constexpr std::string_view play_shufflemodeKey = "play_shufflemode";
inline constexpr std::string_view SBFormattedPhoneNumberKey = "SBFormattedPhoneNumber";
// The folder the camera-roll mirror reads, in the DCIM layout (absolute; empty:
// "<home>/DCIM").
inline constexpr std::string_view camera_roll_folderKey = "camera_roll_folder";
// The posting service's consumer key and secret (secret: never shown or logged).
inline constexpr std::string_view twitter_consumer_keyKey = "twitter_consumer_key";
inline constexpr std::string_view twitter_consumer_secretKey = "twitter_consumer_secret";
// The map service and the URL shortener (http or https base addresses).
inline constexpr std::string_view map_service_urlKey = "map_service_url";
inline constexpr std::string_view url_shortener_urlKey = "url_shortener_url";
// The mail relay's base address (http or https).
inline constexpr std::string_view mail_relay_urlKey = "mail_relay_url";

// Settings::find scans from the top and takes the first equal name, so names must be unique, while
// the order is free. Marking a plain String row secret is enough for migrateSecrets to carry its
// value over: with a value in the defaults and none in the secure store, it is copied, removed
// from the defaults and counted as 1. There is no way back: after a change from true to false,
// reads go to the defaults and no longer find the value in the secure store.
inline constexpr SettingKey kSettingKeys[] = {
    {"email_preference", SettingKind::String, false},
    {"qnpassword_preference", SettingKind::String, true},
    {"yourname_preference", SettingKind::String, false},
    {"nodename_preference", SettingKind::String, false},
    {"qn_account", SettingKind::String, false},
    {"qn_password", SettingKind::String, true},
    {"qn_proxyURL", SettingKind::String, false},
    {"qn_redirect", SettingKind::String, false},
    {"qn_location", SettingKind::String, false},
    {"broker_preference", SettingKind::String, false},
    {"dev_broker_preference", SettingKind::String, false},
    {"connection_country", SettingKind::Integer, false},
    {"use_redirect", SettingKind::Bool, false},
    {"usedevelopment_preference", SettingKind::Bool, false},
    {"target_nodename_preference", SettingKind::String, false},
    {"finished_signup", SettingKind::Bool, false},
    {"finished_finalsignup", SettingKind::Bool, false},
    {"signup_mailaddress", SettingKind::String, false},
    {"signup_reqURL", SettingKind::String, false},
    {"startserverwithstartup", SettingKind::Bool, false},
    {"use_publicaccess", SettingKind::Bool, false},
    {"use_Bonjour", SettingKind::Bool, false},
    {"use_originalpicture", SettingKind::Bool, false},
    {"use_thumbnailpicture", SettingKind::Bool, false},
    {"use_buruburuview", SettingKind::Bool, false},
    {"default_textencoding", SettingKind::Integer, false},
    {"select_theme", SettingKind::Integer, false},
    {"use_cameraroll", SettingKind::Bool, false},
    {"use_location", SettingKind::Bool, false},
    {"latitude_value", SettingKind::Float, false},
    {"longitude_value", SettingKind::Float, false},
    {"use_sameAudioFileName", SettingKind::Bool, false},
    {"use_samePictureFileName", SettingKind::Bool, false},
    {"use_sameVideoFileName", SettingKind::Bool, false},
    {"use_pushNotification", SettingKind::Bool, false},
    {"use_copySampleFiles", SettingKind::Bool, false},
    {"use_iPodPlayer", SettingKind::Bool, false},
    {"use_Glowpane", SettingKind::Bool, false},
    {"use_StartupPhotoFrame", SettingKind::Bool, false},
    {"use_playMusicWithPhotoFrame", SettingKind::Bool, false},
    {"photosize_preference", SettingKind::Integer, false},
    {"savecameraroll_preference", SettingKind::Integer, false},
    {"noview_bluetooth_instruction", SettingKind::Bool, false},
    {"twitter_startupflag", SettingKind::Bool, false},
    {"twitter_startuptext", SettingKind::String, false},
    {"twitter_autotext", SettingKind::String, false},
    {"twitter_polingflag", SettingKind::Bool, false},
    {"twitter_polingtime", SettingKind::Integer, false},
    {"twitter_hashtext", SettingKind::String, false},
    {"twitter_urlType_preference", SettingKind::Integer, false},
    {"twitterid_preference", SettingKind::String, false},
    {"twitterpassword_preference", SettingKind::String, true},
    {"authData", SettingKind::String, true},
    {"plimsy_email_preference", SettingKind::String, false},
    {"plimsy_password_preference", SettingKind::String, true},
    {"plimsy_nodename_preference", SettingKind::String, false},
    {"plimsy_server_preference", SettingKind::String, false},
    {"plimsy_directory_preference", SettingKind::String, false},
    {"plimsy_device_preference", SettingKind::Integer, false},
    {"rename_text_string", SettingKind::String, false},
    {"copied_filePath", SettingKind::String, false},
    {"download_URL", SettingKind::String, false},
    {"replace_indexfile", SettingKind::Bool, false},
    {"handleOpenURL", SettingKind::String, false},
    {"launch_fileName", SettingKind::String, false},
    {"handleBumpOpenURL", SettingKind::String, false},
    {"play_shufflemode", SettingKind::Integer, false},
    {"SBFormattedPhoneNumber", SettingKind::String, false},
    {"camera_roll_folder", SettingKind::String, false},
    {"twitter_consumer_key", SettingKind::String, true},
    {"twitter_consumer_secret", SettingKind::String, true},
    {"map_service_url", SettingKind::String, false},
    {"url_shortener_url", SettingKind::String, false},
    {"mail_relay_url", SettingKind::String, false},
    {"music_search_url", SettingKind::String, false},
    {"apps_web_url", SettingKind::String, false},
    {"apps_web_loading_type", SettingKind::Integer, false},
};

// Notification names (object is always nil; payload keys beside them).
inline constexpr std::string_view kSuccessConnectionNotification = "kSuccessConnectionNotification";
// The server callbacks of ServerControl post from server threads, so state that belongs to the
// main thread must be changed there and not directly where such a post is made.
inline constexpr std::string_view kSuccessDisconnectionNotification = "kSuccessDisconnectionNotification";
inline constexpr std::string_view kChangeToLogoutButtonNotification = "kChangeToLogoutButtonNotification";
inline constexpr std::string_view kChangeToLoginButtonNotification = "kChangeToLoginButtonNotification";
inline constexpr std::string_view kGetAccessConnectionNotification = "kGetAccessConnectionNotification";
inline constexpr std::string_view kCloseCallbackNotification = "kCloseCallbackNotification";
inline constexpr std::string_view kHideImageStatusNotification = "kHideImageStatusNotification";
inline constexpr std::string_view kViewImageStatusNotification = "kViewImageStatusNotification";
inline constexpr std::string_view kSuccessReceivedFileNotification = "kSuccessReceivedFileNotification";
inline constexpr std::string_view kBluetoothConnectionChangedNotification = "kBluetoothConnectionChangedNotification";
inline constexpr std::string_view kBumpStatusChangedNotification = "kBumpStatusChangedNotification";
inline constexpr std::string_view kBumpFileDownloadNotification = "kBumpFileDownloadNotification";
// A notification name like those above, though it lacks their ending; so are the three kiPodPlayer
// and kStatusChanged names further down.
inline constexpr std::string_view kStatusChangedLogin = "kStatusChangedLogin";
// The server thread has started or ended (main thread): the start control
// reads Stop or Start from the server control's serverRunning().
inline constexpr std::string_view kServerRunningChangedNotification = "kServerRunningChangedNotification";
inline constexpr std::string_view kiPodPlayerPlayItemChanged = "kiPodPlayerPlayItemChanged";
inline constexpr std::string_view kStatusChangedPlayButton = "kStatusChangedPlayButton";
inline constexpr std::string_view kStatusChangedStopButton = "kStatusChangedStopButton";
inline constexpr std::string_view kUpdateUserInterfaceOnAudioQueueStateStopNotification = "kUpdateUserInterfaceOnAudioQueueStateStopNotification";
inline constexpr std::string_view kUpdateUserInterfaceOnAudioQueueStatePlayNotification = "kUpdateUserInterfaceOnAudioQueueStatePlayNotification";
// userInfo keys
inline constexpr std::string_view kCloseCallbackFilenameKey = "filename";
// Differs from "filename" above only in the capital N. The comparison is case-sensitive, so the
// two constants cannot stand in for each other: a value put in under one is not found under the
// other.
inline constexpr std::string_view kViewImageStatusFileNameKey = "fileName";
inline constexpr std::string_view kBumpFileDownloadURLKey = "url";

} // namespace tarn
