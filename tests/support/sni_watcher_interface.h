/*
 * Introspection XML for org.kde.StatusNotifierWatcher: two registration methods taking a service
 * string and three read-only properties, for test processes acting as the watcher.
 */
#pragma once
// The StatusNotifierWatcher's interface, for the tests' own watchers.

namespace oxel::test {

inline constexpr const char* kWatcherIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

}  // namespace oxel::test
