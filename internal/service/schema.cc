/*
 * Joins raw string pieces into one schema text and hands it out as a read-only view. Each constant
 * holds the text between two points where the model and device levels part or meet again;
 * assemble() puts them in document order, and DriverSchema() keeps the result in a function-local
 * static, the one piece of state here. Nothing in this code parses the text, so a lost bracket,
 * quote or comma still compiles and shows only when a reader parses the document, as
 * schema_test.cc does.
 */
#include "internal/service/schema.h"

#include <string>

namespace service {
namespace {

// The document is assembled once from these pieces: the tag and command objects are the same at the
// model and the device level (only the component address description differs), so each is written once.

// Title, key, the instance settings, and the model level up to its tag object.
constexpr std::string_view kHead = R"schema(({
	"title": "城市消防远程监控系统(GB/T 26875.3—2011)",
	"key": "service-fire-fighting-2011",
	"driver": {
		"properties": {
			"settings": {
				"type": "object",
				"title": "驱动实例配置",
				"required": ["address", "subVersion"],
				"properties": {
					"address": {
						"type": "string",
						"title": "监控中心地址",
						"description": "作为下发指令时的源地址, 长度为 6 个 hex 字节. 例如, 地址为 '1 6 9 11 16 19' 时, 应该填写 '0106090A1013' 或 '1,6,9,11,16,19'"
					},
					"majorVersion": {
						"type": "number",
						"title": "主版本号",
						"description": "默认为 1",
						"fieldType": "inputNumber",
						"dbType": "Int32",
						"min": 0,
						"max": 255
					},
					"subVersion": {
						"type": "number",
						"title": "用户版本号",
						"description": "默认为 1",
						"fieldType": "inputNumber",
						"dbType": "Int32",
						"min": 0,
						"max": 255
					},
				},
			},
		},
	},
	"model": {
		"properties": {
			"settings": {
				"type": "object",
				"title": "模型配置",
				"properties": {
					"network": {
						"type": "object",
						"title": "通讯监控参数",
						"properties": {
							"timeout": {
								"type": "number",
								"title": "通讯超时时间(s)",
								"description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍",
								"fieldType": "inputNumber",
								"dbType": "Int32",
								"min": 0
							},
						},
					},
				},
			},
			"tags": {
				"type": "array",
				"title": "数据点",
				"items": )schema";
// The tag object up to the text describing the component address.
constexpr std::string_view kTagHead = R"schema({
					"type": "object",
					"title": "数据点",
					"required": ["id", "name", "dataUnitType"],
					"properties": {
						"name": {
							"type": "string",
							"title": "名称"
						},
						"id": {
							"type": "string",
							"title": "标识"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						},
						"dataUnitType": {
							"type": "number",
							"title": "数据单元标识符",
							"fieldType": "inputNumber",
							"dbType": "Int32",
							"enum": [1, 2, 3, 4, 5, 6, 7, 8, 21, 24, 25, 26, 28],
							"enum_title": [
								"上传建筑消防设施系统状态",
								"上传建筑消防设施部件运行状态",
								"上传建筑消防设施部件模拟量值",
								"上传建筑消防设施操作信息",
								"上传建筑消防设施软件版本",
								"上传建筑消防设施系统配置情况",
								"上传建筑消防设施部件配置情况",
								"上传建筑消防设施系统时间",
								"上传用户信息传输装置运行状态",
								"上传用户信息传输装置操作信息",
								"上传用户信息传输装置软件版本",
								"上传用户信息传输装置配置情况",
								"上传用户信息传输装置系统时间",
							]
						},
						"systemType": {
							"type": "number",
							"title": "系统类型标志符",
							"fieldType": "inputNumber",
							"dbType": "Int32",
							"enum": [1, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24],
							"enum_title": [
								"火灾报警系统 (系统类型值: 1)",
								"消防联动控制器 (系统类型值: 10)",
								"消火栓系统 (系统类型值: 11)",
								"自动喷水灭火系统 (系统类型值: 12)",
								"气体灭火系统 (系统类型值: 13)",
								"水喷雾灭火系统 (泵启动方式, 系统类型值: 14)",
								"水喷雾灭火系统 (压力容器启动方式, 系统类型值: 15)",
								"泡沫灭火系统 (系统类型值: 16)",
								"干粉灭火系统 (系统类型值: 17)",
								"防烟排烟系统 (系统类型值: 18)",
								"防火门及卷帘系统 (系统类型值: 19)",
								"消防电梯 (系统类型值: 20)",
								"消防应急广播 (系统类型值: 21)",
								"消防应急照明和疏散指示系统 (系统类型值: 22)",
								"消防电源 (系统类型值: 23)",
								"消防电话 (系统类型值: 24)",
							]
						},
						"systemAddress": {
							"type": "number",
							"title": "系统地址",
							"description": "取值范围 0 - 255, 由建筑消防设施设定",
							"fieldType": "inputNumber",
							"dbType": "Int32",
							"min": 0,
							"max": 255
						},
						"componentType": {
							"type": "number",
							"title": "部件类型标志符",
							"fieldType": "inputNumber",
							"dbType": "Int32",
							"enum": [0, 1, 10, 11, 12, 13, 16, 17, 18, 21, 22, 23, 24, 25, 30, 31, 32, 33, 34, 35, 36, 37, 40, 41, 42, 43, 44, 50, 51, 52, 53, 61, 62, 69, 74, 78, 79, 81, 82, 83, 84, 85, 86, 87, 88, 91, 92, 95, 96, 97, 98, 99, 101, 102, 103, 104, 105, 106, 111, 113, 114, 115, 116, 117, 118, 121],
							"enum_title": [
								"通用(0)",
								"火灾报警控制器(1)",
								"可燃气体探测器(10)",
								"点型可燃气体探测器(11)",
								"独立式可燃气体探测器(12)",
								"线型可燃气体探测器(13)",
								"电气火灾监控报警器(16)",
								"剩余电流式电气火灾监控探测器(17)",
								"测温式电气火灾监控探测器(18)",
								"探测回路(21)",
								"火灾显示盘(22)",
								"手动火灾报警按钮(23)",
								"消火栓按钮(24)",
								"火灾探测器(25)",
								"感温火灾探测器(30)",
								"点型感温火灾探测器(31)",
								"点型感温火灾探测器(S 型)(32)",
								"点型感温火灾探测器(R 型)(33)",
								"线型感温火灾探测器(34)",
								"线型感温火灾探测器(S 型)(35)",
								"线型感温火灾探测器(R 型)(36)",
								"光纤感温火灾探测器(37)",
								"感烟火灾探测器(40)",
								"点型离子感烟火灾探测器(41)",
								"点型光电感烟火灾探测器(42)",
								"线型光束感烟火灾探测器(43)",
								"吸气式感烟火灾探测器(44)",
								"复合式火灾探测器(50)",
								"复合式感烟感温火灾探测器(51)",
								"复合式感光感温火灾探测器(52)",
								"复合式感光感烟火灾探测器(53)",
								"紫外火焰探测器(61)",
								"红外火焰探测器(62)",
								"感光火灾探测器(69)",
								"气体探测器(74)",
								"图像摄像方式火灾探测器(78)",
								"感声火灾探测器(79)",
								"气体灭火控制器(81)",
								"消防电气控制装置(82)",
								"消防控制室图形显示装置(83)",
								"模块(84)",
								"输入模块(85)",
								"输出模块(86)",
								"输入/输出模块(87)",
								"中继模块(88)",
								"消防水泵(91)",
								"消防水箱(92)",
								"喷淋泵(95)",
								"水流指示器(96)",
								"信号阀(97)",
								"报警阀(98)",
								"压力开关(99)",
								"阀驱动装置(101)",
								"防火门(102)",
								"防火阀(103)",
								"通风空调(104)",
								"泡沫液泵(105)",
								"管网电磁阀(106)",
								"防烟排烟风机(111)",
								"排烟防火阀(113)",
								"常闭送风口(114)",
								"排烟口(115)",
								"电控防火门(116)",
								"防火卷帘控制器(117)",
								"防火门监控器(118)",
								"警报装置(121)",
							]
						},
						"componentAddress": {
							"type": "string",
							"title": "部件地址",
							"description": )schema";
// Component address description at the model level.
constexpr std::string_view kModelComponentAddress = R"schema("部件地址, 使用 hex 形式表示, 不区分大小写, 长度为 8")schema";
// Component address description at the device level.
constexpr std::string_view kDeviceComponentAddress = R"schema("部件地址, 使用 hex 形式表示, 不区分大小写")schema";
// The rest of the tag object.
constexpr std::string_view kTagTail = R"schema(
						},
						"buildingSystemState": {
							"type": "string",
							"title": "建筑消防设施系统状态",
							"enum": [
								"state",
								"fire",
								"fault",
								"shield",
								"supervisory",
								"running",
								"feedback",
								"delay",
								"mainPowerFault",
								"backupPowerFault",
								"busFault",
								"manual",
								"configChanged",
								"reset",
								"reverse14",
								"reverse15",
							],
							"enum_title": [
								"正常运行状态",
								"火警状态",
								"故障状态",
								"屏蔽状态",
								"监管状态",
								"启动状态",
								"反馈状态",
								"延时状态",
								"主电故障状态",
								"备电故障状态",
								"总线故障状态",
								"手动状态",
								"配置改变状态",
								"复位状态",
								"预留(bit14)",
								"预留(bit15)",
							]
						},
						"buildingComponentRunningState": {
							"type": "string",
							"title": "建筑消防设施部件运行状态",
							"enum": [
								"state",
								"fire",
								"fault",
								"shield",
								"supervisory",
								"running",
								"feedback",
								"delay",
								"powerFault",
								"reverse9",
								"reverse10",
								"reverse11",
								"reverse12",
								"reverse13",
								"reverse14",
								"reverse15",
								"description",
							],
							"enum_title": [
								"正常运行状态",
								"火警状态",
								"故障状态",
								"屏蔽状态",
								"监管状态",
								"启动状态",
								"反馈状态",
								"延时状态",
								"电源故障状态",
								"预留(bit9)",
								"预留(bit10)",
								"预留(bit11)",
								"预留(bit12)",
								"预留(bit13)",
								"预留(bit14)",
								"预留(bit15)",
								"部件说明",
							]
						},
						"buildingComponentAnalog": {
							"type": "string",
							"title": "建筑消防设施部件模拟量值",
							"enum": [
								"eventCounter",
								"height",
								"temperature",
								"pressureMPa",
								"pressurekPa",
								"gasConcentration",
								"time",
								"voltage",
								"amps",
								"flow",
								"airVolume",
								"airVelocity",
							],
							"enum_title": [
								"事件计数",
								"高度",
								"温度",
								"压力(MPa)",
								"压力(kPa)",
								"气体浓度",
								"时间",
								"电压",
								"电流",
								"流量",
								"风量",
								"风速",
							]
						},
						"uitdRunningState": {
							"type": "string",
							"title": "用户信息传输装置运行状态",
							"enum": [
								"state",
								"fire",
								"fault",
								"mainPowerFault",
								"backupPowerFault",
								"communication",
								"connectionLine",
								"reverse",
							],
							"enum_title": [
								"正常监视状态",
								"火警状态",
								"故障状态",
								"主电故障状态",
								"备电故障状态",
								"与监控中心通信信道故障状态",
								"监测连接线路故障状态",
								"预留",
							]
						},
					},
				})schema";
// Between the model's tag object and its command object.
constexpr std::string_view kAfterModelTags = R"schema(
			},
			"commands": {
				"type": "array",
				"title": "命令",
				"items": )schema";
// The command object.
constexpr std::string_view kCommand = R"schema({
					"type": "object",
					"title": "命令",
					"properties": {
						"name": {
							"type": "string",
							"title": "name"
						},
						"form": {
							"type": "array",
							"title": "表单项",
							"items": {}
						},
						"ops": {
							"type": "array",
							"title": "指令",
							"items": {
								"type": "object",
								"properties": {},
							},
						},
					},
				})schema";
// The end of the model level and the device level up to its tag object.
constexpr std::string_view kBetweenLevels = R"schema(
			},
		},
	},
	"device": {
		"properties": {
			"settings": {
				"type": "object",
				"title": "设备配置",
				"required": ["deviceAddress"],
				"properties": {
					"deviceAddress": {
						"type": "string",
						"title": "设备地址",
						"description": "用于标识设备的地址, 与上行报文中的控制单元的源地址匹配. 使用 hex 格式 长度为 12. 例如: 100000000001"
					},
				},
			},
			"tags": {
				"type": "array",
				"title": "数据点",
				"items": )schema";
// Between the device's tag object and its command object.
constexpr std::string_view kAfterDeviceTags = R"schema(
			},
			"commands": {
				"type": "array",
				"title": "命令",
				"items": )schema";
// The end of the document.
constexpr std::string_view kTail = R"schema(
			},
		},
	}
}))schema";

// Concatenates the pieces as they stand, so each must end exactly where the next begins. kTagHead
// stops right after "description": and leaves the value to the following piece, which therefore
// brings its own quotes; kTagTail then opens with a line break and the brace that closes
// componentAddress. Moving a character from one piece to its neighbour is harmless only if every
// place that uses either piece still fits.
std::string assemble() {
  // Starts empty and grows as pieces are added, without reserving a size. The reallocations and
  // copies are paid for once, because the only caller stores the result in a static.
  std::string s;
  // The 13 entries draw on 10 constants: kTagHead, kTagTail and kCommand appear twice, once for
  // each level, and fit both because the two levels nest their objects equally deep. An edit to
  // one of these three changes the model and the device forms together. Within them enum and
  // enum_title are matched by position: systemType 14 is the sixth code and its label the sixth
  // title, so a code added, removed or moved needs the same change in the title list.
  for (std::string_view piece : {kHead, kTagHead, kModelComponentAddress, kTagTail, kAfterModelTags, kCommand,
                                 kBetweenLevels, kTagHead, kDeviceComponentAddress, kTagTail, kAfterDeviceTags,
                                 kCommand, kTail}) {
    // Copies as many characters as the view's length says and puts nothing between pieces. Line
    // breaks, tabs and commas at the seams must therefore be part of the pieces themselves: kHead
    // ends with "items": and a space, so the opening brace of kTagHead lands on that same line,
    // while kAfterModelTags begins with its own line break.
    s.append(piece);
  }
  // The string owns its characters and no longer depends on the pieces. Its first two characters
  // are "({" from kHead and its last two "})" from kTail, with no line break before or after.
  // Readers that strip the parentheses by cutting one character from each end, as the schema test
  // does, rely on that.
  return s;
}

}  // namespace

// Returns a view that does not own the text but points into a string living until static objects
// are destroyed at program exit. Callers may keep the view and share it between threads without
// copying. Destructors of other static objects must not rely on it, since the string may already
// be gone by then.
std::string_view DriverSchema() {
  // The language runs this initialisation on the first call only and makes concurrent first
  // callers wait until it is finished, so no lock or start-up call is needed. If assemble()
  // throws, say for lack of memory, the static stays uninitialised and the next call tries again.
  // The string must stay const: views already handed out point into its buffer, and a change could
  // move or free it.
  static const std::string kDocument = assemble();
  // Converts to a view by taking pointer and length, with no copy, so two calls give the same
  // data() pointer, which the schema test checks. With a plain local in place of the static, this
  // view would dangle as soon as the function returned.
  return kDocument;
}

}  // namespace service
