'''Korrin keyboards on the mocked BlueZ of python-dbusmock

Loaded with AddTemplate on top of the "bluez5" template. It adds keyboards as BlueZ device
objects with the keyboard's GATT service (a write and a notify characteristic) and the Device
Information service, and lets the test stand behind the characteristics:

- every WriteValue on a characteristic is emitted as the signal
  org.bluez.Mock.Written(o characteristic, ay value) from that characteristic;
- StartNotify is emitted as org.bluez.Mock.NotifyStarted(o characteristic);
- the test answers with org.bluez.Mock.Notify(o characteristic, ay value) on "/", which sets
  the characteristic's Value and emits its PropertiesChanged, as BlueZ does for a notification;
- Connect, Disconnect, StartNotify and StopNotify emit org.bluez.Mock.Called(s member, o path), so
  the test sees which object each call reached;
- a characteristic added with notify_hangs takes StartNotify and never answers it;
- org.bluez.Mock.Flood(o path, u count) emits `count` RSSI changes of the object at `path`, as a
  busy radio neighbourhood does.
'''

import dbus

from dbusmock import OBJECT_MANAGER_IFACE, mockobject

MOCK_IFACE = 'org.bluez.Mock'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'

KORRIN_SERVICE = '82d94d8a-2d88-45d6-9bb8-67f45740a8c9'
KORRIN_WRITE = '82d94d8a-2d88-45d6-9bb8-67f45740a8ca'
KORRIN_NOTIFY = '82d94d8a-2d88-45d6-9bb8-67f45740a8cb'
HID_SERVICE = '00001812-0000-1000-8000-00805f9b34fb'
DIS_SERVICE = '0000180a-0000-1000-8000-00805f9b34fb'
SERIAL_CHAR = '00002a25-0000-1000-8000-00805f9b34fb'


def load(_mock, _parameters):
    pass


def _root():
    return mockobject.objects['/']


def _called(obj, member):
    obj.EmitSignal(MOCK_IFACE, 'Called', 'so', [member, dbus.ObjectPath(obj.path)])


def _added(path, interface, props):
    _root().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                       [dbus.ObjectPath(path), {interface: props}])


def _set(obj, interface, changes):
    for name, value in changes.items():
        obj.props[interface][name] = value
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                   [interface, dbus.Dictionary(changes, signature='sv'), dbus.Array([], signature='s')])


def DeviceConnect(device):
    _called(device, 'Connect')
    if device.connect_error:
        raise dbus.exceptions.DBusException(device.connect_error, name='org.bluez.Error.Failed')
    changes = {'Connected': dbus.Boolean(True, variant_level=1)}
    if device.resolve_on_connect:
        changes['ServicesResolved'] = dbus.Boolean(True, variant_level=1)
    _set(device, DEVICE_IFACE, changes)


def DeviceDisconnect(device):
    _called(device, 'Disconnect')
    _set(device, DEVICE_IFACE, {'Connected': dbus.Boolean(False, variant_level=1),
                                'ServicesResolved': dbus.Boolean(False, variant_level=1)})


def CharWriteValue(char, value, _options):
    char.EmitSignal(MOCK_IFACE, 'Written', 'oay', [dbus.ObjectPath(char.path), dbus.ByteArray(bytes(value))])


def CharReadValue(char, _options):
    return dbus.ByteArray(bytes(char.props[CHAR_IFACE]['Value']))


def CharStartNotify(char):
    _called(char, 'StartNotify')
    if char.notify_error:
        raise dbus.exceptions.DBusException(char.notify_error, name='org.bluez.Error.Failed')
    char.props[CHAR_IFACE]['Notifying'] = dbus.Boolean(True, variant_level=1)
    char.EmitSignal(MOCK_IFACE, 'NotifyStarted', 'o', [dbus.ObjectPath(char.path)])


def _start_notify_unanswered(char, ok, err):
    '''StartNotify that is taken and never answered (the callbacks are kept, never called).'''
    _called(char, 'StartNotify')
    char.unanswered.append((ok, err))


_START_NOTIFY_UNANSWERED = dbus.service.method(CHAR_IFACE, in_signature='', out_signature='',
                                               async_callbacks=('ok', 'err'))(_start_notify_unanswered)


def CharStopNotify(char):
    _called(char, 'StopNotify')
    char.props[CHAR_IFACE]['Notifying'] = dbus.Boolean(False, variant_level=1)


def _add_service(device_path, index, uuid):
    path = f'{device_path}/service{index:04x}'
    props = {
        'UUID': dbus.String(uuid, variant_level=1),
        'Device': dbus.ObjectPath(device_path, variant_level=1),
        'Primary': dbus.Boolean(True, variant_level=1),
    }
    _root().AddObject(path, SERVICE_IFACE, props, [])
    _added(path, SERVICE_IFACE, props)
    return path


def _add_char(service_path, index, uuid, flags, value=b'', mtu=None, notify_error='', notify_hangs=False):
    path = f'{service_path}/char{index:04x}'
    props = {
        'UUID': dbus.String(uuid, variant_level=1),
        'Service': dbus.ObjectPath(service_path, variant_level=1),
        'Flags': dbus.Array(flags, signature='s', variant_level=1),
        'Value': dbus.ByteArray(value, variant_level=1),
        'Notifying': dbus.Boolean(False, variant_level=1),
    }
    if mtu is not None:
        props['MTU'] = dbus.UInt16(mtu, variant_level=1)
    _root().AddObject(path, CHAR_IFACE, props, [
        ('WriteValue', 'aya{sv}', '', CharWriteValue),
        ('ReadValue', 'a{sv}', 'ay', CharReadValue),
        ('StartNotify', '', '', CharStartNotify),
        ('StopNotify', '', '', CharStopNotify),
    ])
    char = mockobject.objects[path]
    char.notify_error = notify_error
    char.unanswered = []
    if notify_hangs:
        in_sig, out_sig, code, _method = char.methods[CHAR_IFACE]['StartNotify']
        char.methods[CHAR_IFACE]['StartNotify'] = (in_sig, out_sig, code, _START_NOTIFY_UNANSWERED)
    _added(path, CHAR_IFACE, props)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='sssa{sv}', out_signature='s')
def AddKeyboard(self, adapter_name, address, alias, options):
    '''Adds a keyboard below the adapter; options (all optional):
    uuids (as, advertised), paired (b), bonded (b), connected (b: connected and resolved already),
    resolve (b, default true: services resolve on Connect), keyboard_service (b, default true),
    write_char (b, default true), notify_char (b, default true), hid_service (b), serial (ay: adds
    the Device Information service), mtu (q), connect_error (s), notify_error (s), notify_hangs (b:
    StartNotify is never answered), no_alias (b).
    Returns the device path.'''
    adapter_path = '/org/bluez/' + adapter_name
    path = adapter_path + '/dev_' + address.replace(':', '_').upper()
    connected = bool(options.get('connected', False))
    props = {
        'Address': dbus.String(address, variant_level=1),
        'AddressType': dbus.String('random', variant_level=1),
        'Name': dbus.String(alias, variant_level=1),
        'UUIDs': dbus.Array(list(options.get('uuids', [KORRIN_SERVICE])), signature='s', variant_level=1),
        'Paired': dbus.Boolean(bool(options.get('paired', False)), variant_level=1),
        'Bonded': dbus.Boolean(bool(options.get('bonded', False)), variant_level=1),
        'Connected': dbus.Boolean(connected, variant_level=1),
        'ServicesResolved': dbus.Boolean(connected, variant_level=1),
        'Trusted': dbus.Boolean(False, variant_level=1),
        'Blocked': dbus.Boolean(False, variant_level=1),
        'Adapter': dbus.ObjectPath(adapter_path, variant_level=1),
    }
    if not options.get('no_alias', False):
        props['Alias'] = dbus.String(alias, variant_level=1)
    self.AddObject(path, DEVICE_IFACE, props, [
        ('Connect', '', '', DeviceConnect),
        ('Disconnect', '', '', DeviceDisconnect),
    ])
    device = mockobject.objects[path]
    device.connect_error = str(options.get('connect_error', ''))
    device.resolve_on_connect = bool(options.get('resolve', True))
    _added(path, DEVICE_IFACE, props)

    index = 1
    if options.get('hid_service', False):
        _add_service(path, index, HID_SERVICE)
        index += 0x10
    if options.get('keyboard_service', True):
        service = _add_service(path, index, KORRIN_SERVICE)
        mtu = options.get('mtu', None)
        if options.get('write_char', True):
            _add_char(service, 1, KORRIN_WRITE, ['write-without-response'], mtu=None if mtu is None else int(mtu))
        if options.get('notify_char', True):
            _add_char(service, 2, KORRIN_NOTIFY, ['notify'], notify_error=str(options.get('notify_error', '')),
                      notify_hangs=bool(options.get('notify_hangs', False)))
        index += 0x10
    if 'serial' in options:
        service = _add_service(path, index, DIS_SERVICE)
        _add_char(service, 1, SERIAL_CHAR, ['read'], value=bytes(options['serial']))
    return path


@dbus.service.method(MOCK_IFACE, in_signature='oay', out_signature='')
def Notify(_self, char_path, value):
    '''A notification of the characteristic: its Value changes to `value`.'''
    char = mockobject.objects[char_path]
    _set(char, CHAR_IFACE, {'Value': dbus.ByteArray(bytes(value), variant_level=1)})


@dbus.service.method(MOCK_IFACE, in_signature='ob', out_signature='')
def SetPowered(_self, adapter_path, powered):
    '''The adapter's radio turns on or off.'''
    adapter = mockobject.objects[adapter_path]
    _set(adapter, 'org.bluez.Adapter1', {'Powered': dbus.Boolean(bool(powered), variant_level=1)})


@dbus.service.method(MOCK_IFACE, in_signature='ob', out_signature='')
def SetServicesResolved(_self, device_path, resolved):
    '''BlueZ finished (or lost) the device's service discovery.'''
    device = mockobject.objects[device_path]
    _set(device, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(bool(resolved), variant_level=1)})


@dbus.service.method(MOCK_IFACE, in_signature='o', out_signature='')
def DropConnection(_self, device_path):
    '''The keyboard went away: BlueZ reports it disconnected and removes its GATT objects.'''
    device = mockobject.objects[device_path]
    _set(device, DEVICE_IFACE, {'Connected': dbus.Boolean(False, variant_level=1),
                                'ServicesResolved': dbus.Boolean(False, variant_level=1)})
    for path in sorted(p for p in mockobject.objects if p.startswith(device_path + '/')):
        interfaces = list(mockobject.objects[path].props.keys())
        _root().RemoveObject(path)
        _root().EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                           [dbus.ObjectPath(path), dbus.Array(interfaces, signature='s')])


@dbus.service.method(MOCK_IFACE, in_signature='ou', out_signature='')
def Flood(_self, path, count):
    '''Emits `count` PropertiesChanged signals of org.bluez.Device1.RSSI from the object at `path`
    (which need not be a device), one after the other.'''
    obj = mockobject.objects[path]
    for n in range(int(count)):
        obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as',
                       [DEVICE_IFACE, dbus.Dictionary({'RSSI': dbus.Int16(-40 - n % 50, variant_level=1)},
                                                      signature='sv'), dbus.Array([], signature='s')])


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='')
def Ping(self):
    '''Emits Called("Ping", "/") after every signal emitted before it, so the test knows it has
    seen them all.'''
    _called(self, 'Ping')
